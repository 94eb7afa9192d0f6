#include "window/Core.h"

void TFCore::CBAddrChange()
{
    const int block = CBBlock->currentIndex() + 1;
    const int window = CBAddr->currentIndex();
    // A read that succeeds logs nothing, so the status bar goes back to what it showed before the read.
    const QString status = StatusBar->currentMessage();
    const QString where = CBBlock->currentText() + QLatin1Char(' ') + CBAddr->currentText();
    TMemoryRead read;
    // No button reads the window: Esc alone stops it.
    RunStoppableRead(nullptr, [&](const TStopRequest& stop) {
        const TMemoryProgress progress = [&](int wordsRead) {
            ShowProgress(QStringLiteral("Reading %1, word %2 of %3").arg(where).arg(wordsRead).arg(MemoryMap::WindowWords));
        };
        read = ReadMemoryWindow(*this, block, window, progress, stop);
    });
    for (int index = 0; index < static_cast<int>(read.Rows.size()); ++index) {
        for (int column = 0; column < static_cast<int>(read.Rows[index].size()); ++column)
            SetCellText(SGMem, column, index, read.Rows[index][column]);
    }
    if (!read.Ok)
        LogFailure(QStringLiteral("- Read failed"), read);
    else if (read.Stopped)
        LogMessage(QStringLiteral("- Read stopped"));
    else
        StatusBar->showMessage(status);
}

void TFCore::CBBlockChange()
{
    // The rows showed the block chosen before: none of them stays as if it were this block's.
    SGMem->clearContents();
    if (Port->IsOpen)
        CBAddrChange();
}
