// The line traffic of the window's port since the window opened, one byte a line in hexadecimal with its
// direction and time, as the simulator's trace shows it; reached from the event log's context menu.
#pragma once

#include "service/TrafficBuffer.h"

#include <QDialog>

class QFileDialog;
class QPlainTextEdit;
class QPushButton;

class TTrafficView : public QDialog {
    Q_OBJECT

public:
    TTrafficView(const TTrafficBuffer& trace, QWidget* parent);

    // Shows every byte the trace holds now.
    void Refresh();

    QPlainTextEdit* Lines = nullptr;
    QPushButton* BRefresh = nullptr;
    QPushButton* BSave = nullptr;
    QFileDialog* SaveDialog = nullptr;

private:
    void Save();
    void Show(const std::string& text);

    const TTrafficBuffer& Trace;
};
