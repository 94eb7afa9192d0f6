/*
 * Keeps the port list's first four items fixed and rebuilds the rest from the serial devices it is
 * given. A delegate lets an item show a longer text in the open drop-down than in the closed box,
 * read from a custom item role. ShowDevices keeps the earlier choice where it can, and showPopup
 * announces the drop-down before it opens.
 */
#include "window/PortList.h"

#include <QAbstractItemView>
#include <QStyledItemDelegate>

#include <algorithm>

namespace {

// The first four items are never removed: ShowDevices trims back to exactly this many before it
// adds the devices.
constexpr int AliasCount = 4;
constexpr int DropDownTextRole = Qt::UserRole + 1;

// The drop-down shows an item's DropDownTextRole where it has one, its text otherwise.
class TDropDownDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override
    {
        QStyledItemDelegate::initStyleOption(option, index);
        // Items without a by-id name have no DropDownTextRole, so the invalid QVariant leaves them
        // showing their plain text.
        if (const QVariant text = index.data(DropDownTextRole); text.isValid())
            option->text = text.toString();
    }
};

}  // namespace

TPortList::TPortList(QWidget* parent) : QComboBox(parent)
{
    setItemDelegate(new TDropDownDelegate(this));
}

void TPortList::ShowDevices(const std::vector<TSerialDevice>& devices)
{
    const QString current = currentText();
    // Taken before the trim: it tells a choice that was an item in the list apart from a path the
    // technician typed.
    const bool wasListed = findText(current) >= 0;
    while (count() > AliasCount)
        removeItem(count() - 1);

    // The drop-down is never narrower than the closed box, and it widens to the longest by-id text
    // plus 32 pixels of margin.
    int widest = width();
    const QFontMetrics metrics(view()->font());
    for (const TSerialDevice& device : devices) {
        addItem(QString::fromStdString(device.Name));
        const int item = count() - 1;
        setItemData(item, QString::fromStdString(device.ById.empty() ? device.Path : device.ById), Qt::ToolTipRole);
        if (!device.ById.empty()) {
            const QString text = QString::fromStdString(device.Name) + QStringLiteral("  ") +
                                 QString::fromStdString(device.ById.substr(device.ById.rfind('/') + 1));
            setItemData(item, text, DropDownTextRole);
            widest = std::max(widest, metrics.horizontalAdvance(text) + 32);
        }
    }
    view()->setMinimumWidth(widest);

    // For example, a device still present is found again by its text; one that was listed but is
    // gone falls back to the first alias; a typed path that matches no item is put back as edit
    // text.
    if (const int item = findText(current); item >= 0)
        setCurrentIndex(item);
    else if (wasListed)
        setCurrentIndex(0);  // the device chosen is gone
    else
        setEditText(current);
}

void TPortList::showPopup()
{
    // Emitted before the list opens, so a slot connected directly can change the items before they
    // are shown.
    emit DroppingDown();
    QComboBox::showPopup();
}
