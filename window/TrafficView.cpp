#include "window/TrafficView.h"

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

TTrafficView::TTrafficView(const TTrafficBuffer& trace, QWidget* parent) : QDialog(parent), Trace(trace)
{
    setWindowTitle(QStringLiteral("Line traffic"));
    resize(360, 480);
    auto* legend = new QLabel(QStringLiteral("Seconds since the window opened; > to the instrument, < from it"), this);
    legend->setWordWrap(true);
    Lines = new QPlainTextEdit(this);
    Lines->setReadOnly(true);
    Lines->setLineWrapMode(QPlainTextEdit::NoWrap);
    Lines->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    BRefresh = new QPushButton(QStringLiteral("Refresh"), this);
    BSave = new QPushButton(QStringLiteral("Save..."), this);
    auto* close = new QPushButton(QStringLiteral("Close"), this);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(BRefresh);
    buttons->addWidget(BSave);
    buttons->addStretch();
    buttons->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(legend);
    layout->addWidget(Lines);
    layout->addLayout(buttons);

    SaveDialog = new QFileDialog(this);
    SaveDialog->setAcceptMode(QFileDialog::AcceptSave);
    SaveDialog->setNameFilter(QStringLiteral("Text (*.txt)"));
    SaveDialog->setOption(QFileDialog::DontUseNativeDialog);

    connect(BRefresh, &QPushButton::clicked, this, &TTrafficView::Refresh);
    connect(BSave, &QPushButton::clicked, this, &TTrafficView::Save);
    connect(close, &QPushButton::clicked, this, &QDialog::hide);
    Refresh();
}

void TTrafficView::Refresh()
{
    Show(Trace.Text());
}

void TTrafficView::Show(const std::string& text)
{
    Lines->setPlainText(QString::fromStdString(text));
    Lines->moveCursor(QTextCursor::End);
}

void TTrafficView::Save()
{
    if (SaveDialog->exec() != QDialog::Accepted || SaveDialog->selectedFiles().isEmpty())
        return;
    const QString path = SaveDialog->selectedFiles().first();
    // What is saved is what the view then shows.
    const std::string text = Trace.Text();
    Show(text);
    const std::string name = QFile::encodeName(path).toStdString();
    if (const auto failure = ReplaceFile(name, text)) {
        QMessageBox box(QMessageBox::Warning, QCoreApplication::applicationName(),
                        QStringLiteral("The line traffic could not be saved: %1: %2")
                            .arg(QString::fromStdString(PrintableText(name)), QString::fromStdString(*failure)),
                        QMessageBox::Ok, this);
        box.exec();
    }
}
