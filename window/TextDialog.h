// A window of text lines beside the main window (the line traffic, the session log): a legend, the lines,
// read-only and unwrapped in a fixed font, and "Save..." and "Close" below them.
#pragma once

#include <QDialog>

#include <string>

class QFileDialog;
class QLayout;
class QVBoxLayout;
class QPlainTextEdit;
class QPushButton;

class TTextDialog : public QDialog {
    Q_OBJECT

public:
    QPlainTextEdit* Lines = nullptr;
    QPushButton* BSave = nullptr;
    QFileDialog* SaveDialog = nullptr;

protected:
    TTextDialog(const QString& title, QSize size, const QString& legend, const QString& nameFilter, QWidget* parent);

    // Puts a row of controls between the legend and the lines.
    void AddChoices(QLayout* choices);

    // What "Save..." writes.
    virtual std::string SavedText() const = 0;

private:
    QVBoxLayout* Column = nullptr;

    // Asks for a file and replaces it with SavedText(); a file that cannot be written is said in a box.
    void Save();
};
