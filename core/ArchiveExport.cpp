/*
 * Builds the archive's tab-separated export bytes from grid rows, and replaces a file with them
 * through QSaveFile.
 */
#include "ArchiveExport.h"

#include <QSaveFile>

QByteArray ExportBytes(const std::vector<TPageRow>& rows)
{
    QByteArray bytes;
    for (const TPageRow& row : rows) {
        // Each row begins with CR LF and each cell ends with a TAB: row {"1", "A"} gives
        // "\r\n1\tA\t". No rows give no bytes.
        bytes += "\r\n";
        for (const QString& cell : row) {
            bytes += cell.toLatin1();
            bytes += '\t';
        }
    }
    return bytes;
}

QByteArray PagesExportBytes(std::vector<TPageRow> pageRows)
{
    // The added empty row contributes just a final "\r\n".
    pageRows.emplace_back();
    return ExportBytes(pageRows);
}

std::optional<QString> ReplaceFile(const QString& path, const QByteArray& bytes)
{
    QSaveFile file(path);
    // Unbuffered, so that a short write shows here and not in a flush that commit() does not check.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return file.errorString();
    const qint64 written = file.write(bytes);
    if (written != bytes.size()) {
        const QString reason = written < 0 ? file.errorString()
                                           : QStringLiteral("only %1 of %2 bytes could be written")
                                                 .arg(written)
                                                 .arg(bytes.size());
        // Discarding the unfinished new file leaves `path` as it was.
        file.cancelWriting();
        return reason;
    }
    if (!file.commit())
        return file.errorString();
    return std::nullopt;
}
