// The archive export file: tab-separated text, one record per grid row. ReplaceFile (OutputFile.h) writes
// it so that a failure never costs the file that was there before.
#pragma once

#include "service/ArchivePage.h"

#include <QByteArray>
#include <QString>

#include <vector>

// Every record is CR LF followed by each cell's text and a TAB, one byte per character; nothing comes
// after the last record.
QByteArray ExportBytes(const std::vector<TPageRow>& rows);

// The export of pages read into a cleared grid: the pages' rows, then the grid's row PageRow below them,
// which is empty.
QByteArray PagesExportBytes(std::vector<TPageRow> pageRows);
