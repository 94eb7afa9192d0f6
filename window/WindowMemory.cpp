// The window's memory: the last port (a typed device path too), the page shown, the archive's export folder
// and the window's position, read when the window opens and written when it closes (the folder as an export
// is chosen).
#include "window/WindowMemory.h"

#include "serial/PrintableText.h"
#include "window/Core.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace {

const QString PortKey = QStringLiteral("window/port");
const QString PageKey = QStringLiteral("window/page");
const QString ExportFolderKey = QStringLiteral("window/exportFolder");
const QString PositionKey = QStringLiteral("window/position");
const QString RecordsKey = QStringLiteral("records");

}  // namespace

QString WindowMemoryFile()
{
    // Asked each time rather than through QSettings' own paths, which a process fixes at their first use.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/trelvo/trelvo.conf");
}

TRecordsLocation WindowRecordsLocation()
{
    if (!qEnvironmentVariableIsEmpty("TRELVO_RECORDS"))
        return ChooseRecordsLocation({});
    return ChooseRecordsLocation(QSettings(WindowMemoryFile(), QSettings::IniFormat).value(RecordsKey).toString());
}

void TFCore::RestoreRemembered()
{
    const QSettings memory(WindowMemoryFile(), QSettings::IniFormat);
    if (const QString port = memory.value(PortKey).toString(); !port.isEmpty()) {
        const std::string name = port.toStdString();
        if (TCommPort::IsComAlias(name) || QFileInfo::exists(QString::fromStdString(TCommPort::DevicePath(name)))) {
            if (const int item = CBPort->findText(port); item >= 0)
                CBPort->setCurrentIndex(item);
            else
                CBPort->setEditText(port);
        } else {
            CBPort->setCurrentIndex(0);
            LogMessage(QStringLiteral("> Last port %1 is gone: %2 chosen")
                           .arg(QString::fromStdString(PrintableText(name)), CBPort->currentText()));
        }
    }
    if (const int page = memory.value(PageKey, -1).toInt(); page >= 0 && page < PCCore->count())
        PCCore->setCurrentIndex(page);
    if (const QString folder = memory.value(ExportFolderKey).toString(); !folder.isEmpty() && QDir(folder).exists())
        SaveDialog->setDirectory(folder);
    // Remembered as the export is chosen: a folder only looked into is not the export folder.
    connect(SaveDialog, &QFileDialog::fileSelected, this, [](const QString& path) {
        QSettings(WindowMemoryFile(), QSettings::IniFormat).setValue(ExportFolderKey, QFileInfo(path).absolutePath());
    });
    if (const QVariant position = memory.value(PositionKey); position.canConvert<QPoint>())
        move(position.toPoint());
}

void TFCore::Remember() const
{
    QSettings memory(WindowMemoryFile(), QSettings::IniFormat);
    memory.setValue(PortKey, CBPort->currentText().trimmed());
    memory.setValue(PageKey, PCCore->currentIndex());
    memory.setValue(PositionKey, pos());
    // The window is closing: the terminal it was started from is the one place left to say so.
    memory.sync();
    if (memory.status() != QSettings::NoError)
        qWarning("trelvo: the window's settings could not be written to %s", qPrintable(WindowMemoryFile()));
}
