/*
 * Builds the frame the text windows share: a legend, a read-only, unwrapped, fixed-font area of
 * lines, and a row with "Save..." and "Close", stacked in one column. The save dialog is made once
 * here and kept, so it stays between saves. A subclass adds its own row of controls through
 * AddChoices and supplies SavedText, which Save writes over the file chosen. "Close" only hides
 * the dialog, so its lines and its save dialog outlive each closing.
 */
#include "window/TextDialog.h"

#include "serial/OutputFile.h"
#include "serial/PrintableText.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

TTextDialog::TTextDialog(const QString& title, QSize size, const QString& legend, const QString& nameFilter,
                         QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle(title);
    resize(size);
    auto* legendLabel = new QLabel(legend, this);
    legendLabel->setWordWrap(true);
    legendLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    Lines = new QPlainTextEdit(this);
    Lines->setReadOnly(true);
    Lines->setLineWrapMode(QPlainTextEdit::NoWrap);
    Lines->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    BSave = new QPushButton(QStringLiteral("Save..."), this);
    auto* close = new QPushButton(QStringLiteral("Close"), this);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(BSave);
    buttons->addStretch();
    buttons->addWidget(close);
    Column = new QVBoxLayout(this);
    Column->addWidget(legendLabel);
    Column->addWidget(Lines);
    Column->addLayout(buttons);

    SaveDialog = new QFileDialog(this);
    SaveDialog->setAcceptMode(QFileDialog::AcceptSave);
    SaveDialog->setNameFilter(nameFilter);
    SaveDialog->setOption(QFileDialog::DontUseNativeDialog);

    connect(BSave, &QPushButton::clicked, this, &TTextDialog::Save);
    connect(close, &QPushButton::clicked, this, &QDialog::hide);
}

void TTextDialog::AddChoices(QLayout* choices)
{
    // The row goes in at the index the lines hold now, which pushes the lines down; a second row
    // added later lands below the first and still above the lines.
    Column->insertLayout(Column->indexOf(Lines), choices);
}

void TTextDialog::Save()
{
    // A cancelled dialog, or one accepted with no file, writes nothing.
    if (SaveDialog->exec() != QDialog::Accepted || SaveDialog->selectedFiles().isEmpty())
        return;
    // The name byte for byte as the file system has it.
    const std::string name = QFile::encodeName(SaveDialog->selectedFiles().first()).toStdString();
    // ReplaceFile hands back a text only when the write failed; the box then names the window's
    // title in lower case, the file and that text.
    if (const auto failure = ReplaceFile(name, SavedText())) {
        QMessageBox box(QMessageBox::Warning, QCoreApplication::applicationName(),
                        QStringLiteral("The %1 could not be saved: %2: %3")
                            .arg(windowTitle().toLower(), QString::fromStdString(PrintableText(name)),
                                 QString::fromStdString(*failure)),
                        QMessageBox::Ok, this);
        box.exec();
    }
}
