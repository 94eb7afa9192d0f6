/*
 * Each row is preceded by CR LF and each cell followed by a TAB; the row PagesExportBytes appends
 * holds five empty cells, so the export ends with CR LF and five TABs.
 */
#include "service/ArchiveExport.h"

QByteArray ExportBytes(const std::vector<TPageRow>& rows)
{
    QByteArray bytes;
    for (const TPageRow& row : rows) {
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
    pageRows.emplace_back();
    return ExportBytes(pageRows);
}
