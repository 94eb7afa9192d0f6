// What the window remembers from one run to the next: the port (a typed device path too), the page, the
// archive's export folder and the window's position, in the user's configuration folder.
#include "tests/support/WindowTest.h"

#include "tests/support/Program.h"
#include "window/WindowMemory.h"

#include <QDir>
#include <QFileDialog>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace sim = trelvo::sim;

namespace {

class WindowMemory : public WindowTest {
protected:
    // Closes the window and opens it again, as the technician's next run.
    void Reopen()
    {
        Window.reset();
        Window = std::make_unique<TFCore>();
        W = Window.get();
        W->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(W));
    }
};

TEST_F(WindowMemory, PortPageAndPositionComeBackInTheNextRun)
{
    EXPECT_EQ(WindowMemoryFile(), QString::fromStdString(UserFolders->File("config")) + "/trelvo/trelvo.conf");
    const QString device = QString::fromStdString(Sim.DevicePath());
    Type(W->CBPort, device);
    W->PCCore->setCurrentWidget(W->Archive);
    W->move(300, 100);
    Reopen();
    EXPECT_TRUE(QFile::exists(WindowMemoryFile()));
    EXPECT_EQ(W->CBPort->currentText(), device);
    EXPECT_EQ(W->PCCore->currentWidget(), W->Archive);
    EXPECT_EQ(W->pos(), QPoint(300, 100));
    EXPECT_EQ(LogLines(), (QStringList{"> Trelvo 2.00", "> (c) Trelvo 2025-2026"}));

    // The typed path opens as it did.
    W->PCCore->setCurrentWidget(W->TabSheet4);
    Connect();
    EXPECT_EQ(LogLines().mid(2, 1), QStringList{"+ Port open: " + device});
    Click(W->BPort);

    // A listed name comes back as the list's item.
    Pick(W->CBPort, 2);
    Reopen();
    EXPECT_EQ(W->CBPort->currentIndex(), 2);
    EXPECT_EQ(W->CBPort->currentText(), "COM3");
    EXPECT_EQ(W->PCCore->currentWidget(), W->TabSheet4);
}

TEST_F(WindowMemory, ADeviceThatIsGoneFallsBackToCom1)
{
    for (const QString& gone : {QStringLiteral("/dev/ttyUSB-unplugged"), QStringLiteral("ttyACM-unplugged")}) {
        SCOPED_TRACE(gone.toStdString());
        Type(W->CBPort, gone);
        Reopen();
        EXPECT_EQ(W->CBPort->currentText(), "COM1");
        EXPECT_EQ(LastLog(), "> Last port " + gone + " is gone: COM1 chosen");
    }
}

TEST_F(WindowMemory, TheExportFolderIsTheLastOneExportedTo)
{
    Edit([](sim::TImage& image) {
        image.SetWord(sim::TBlock::Seeprom, MemoryMap::Page(0), 1);
        image.SetWord(sim::TBlock::Seeprom, MemoryMap::PageValue(0, 0), 100);
    });
    Connect();
    Pick(W->CBPage, 1);
    Click(W->BPageRead);
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = QDir(folder.path()).absoluteFilePath("pages.txt");
    WithModal([&] { Click(W->BTblExport); },
              [&](QWidget* dialog) { AnswerSaveDialog(dialog, folder.path(), path); });
    ASSERT_TRUE(QFile::exists(path));

    // Only looking into another folder changes nothing.
    W->SaveDialog->setDirectory(QDir::rootPath());
    Reopen();
    EXPECT_EQ(QDir(W->SaveDialog->directory()).canonicalPath(), QDir(folder.path()).canonicalPath());

    // A folder that has gone since is not offered.
    ASSERT_TRUE(folder.remove());
    Reopen();
    EXPECT_NE(W->SaveDialog->directory().absolutePath(), QDir(folder.path()).absolutePath());
}

// Memory that cannot be written stops nothing: the window closes as ever, and says why on its terminal.
TEST_F(WindowMemory, MemoryThatCannotBeWrittenIsSaidOnTheTerminal)
{
    // A file where the configuration folder would be: nothing can be written under it, by root neither.
    const std::string blocker = UserFolders->File("not-a-folder");
    QFile file(QString::fromStdString(blocker));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    TProgram trelvo(BuiltProgram("window", "trelvo"), {"--port", "COM1"}, TRunAs::Us,
                    {"QT_QPA_PLATFORM=offscreen", "XDG_CONFIG_HOME=" + blocker + "/config"});
    ASSERT_TRUE(trelvo.Started());
    ASSERT_TRUE(WaitFor([&] { return Sim.InstrumentBytes().size() >= 5; })) << "the program did not open the session";
    EXPECT_EQ(trelvo.Finish(SIGTERM), 0) << trelvo.StandardError;
    EXPECT_NE(trelvo.StandardError.find("trelvo: the window's settings could not be written to " + blocker +
                                        "/config/trelvo/trelvo.conf"),
              std::string::npos)
        << trelvo.StandardError;
}

}  // namespace
