/*
 * Runs one command line from start to end. Help and version text come first. Then parsing, the
 * records location and the per-port output files are checked, and any of them failing ends the run
 * with Usage before a port is touched. Commands that need no port return early. Otherwise one
 * thread per port runs TPortRun. Each thread has its own writer over either standard output or its
 * port's file, and all writers share one lock. The worst status of the ports, or of a write that
 * failed, is returned. TDescriptorOutput is the stream buffer that writes straight to a descriptor
 * and turns a closed pipe into a stop request.
 */
#include "cli/Cli.h"

#include "cli/CommandLine.h"
#include "cli/Commands.h"
#include "cli/PortRun.h"
#include "cli/RecordsCommands.h"
#include "cli/RecordWriter.h"
#include "serial/OutputFile.h"
#include "serial/PrintableText.h"
#include "service/Formats.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include <unistd.h>

int RunCommandLine(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err, bool progress)
{
    // Help and version are answered before parsing, so "--help" still prints even beside options
    // that would not parse.
    if (const auto text = RequestedText(arguments)) {
        out << *text;
        return ExitStatus::Done;
    }

    TCommandLine command;
    TRecordsLocation records;
    std::vector<std::unique_ptr<TRecordFile>> files;
    try {
        command = ParseCommandLine(arguments);
        try {
            records = ChooseRecordsLocation(QString::fromStdString(command.Records));
        } catch (const TRecordsError& error) {
            // An empty Records means the location did not come from --records, so the message
            // blames the environment variable instead.
            throw TUsageError{std::string(command.Records.empty() ? "TRELVO_RECORDS: " : "--records: ") + error.what()};
        }
        if (!command.OutputDir.empty()) {
            if (const auto failure = MakeOutputFolder(command.OutputDir))
                throw TUsageError{"cannot create the folder " + command.OutputDir + ": " + *failure};
            // Files are opened in the order of Ports, so files[i] belongs to the port that
            // writers[i] and thread i serve below.
            for (const std::string& port : command.Ports) {
                const std::string path =
                    (std::filesystem::path(command.OutputDir) / (PortFileName(port) + (command.Json ? ".json" : ".tsv"))).string();
                std::string failure;
                const int descriptor = OpenOutputFile(path, failure);
                if (descriptor < 0)
                    throw TUsageError{"cannot create " + path + ": " + failure};
                files.push_back(std::make_unique<TRecordFile>(path, descriptor));
            }
        }
    } catch (const TUsageError& error) {
        err << "trelvo-cli: " << PrintableText(error.Message) << "\nTry 'trelvo-cli --help'.\n";
        return ExitStatus::Usage;
    }

    int status = ExitStatus::Done;
    const auto lost = [&](const std::string& where) {
        err << "trelvo-cli: cannot write the records to " << PrintableText(where) << "\n";
        // Raises the status to at least InstrumentFailed but keeps a higher one already set, such
        // as PortFailed.
        status = std::max(status, static_cast<int>(ExitStatus::InstrumentFailed));
    };
    if (command.Command == "ports") {
        ListPorts(out, command.Json);
        if (!out.flush())
            lost("standard output");
        return status;
    }
    if (RecordsCommand(command.Command))
        return RunRecordsCommand(command, records, out, err);

    // Scripts read the numbers with a full stop, whatever the machine's regional settings.
    SetDecimalSeparator(QChar(u'.'));
    // One lock is handed to every writer, whether they share standard output or each have a file.
    std::mutex outLock;
    const std::size_t count = command.Ports.size();
    TDiagnostics diagnostics(err, progress, command.Ports);
    std::vector<std::unique_ptr<TRecordWriter>> writers;
    for (std::size_t i = 0; i < count; ++i)
        writers.push_back(std::make_unique<TRecordWriter>(files.empty() ? out : files[i]->Stream, outLock, command.Json,
                                                          command.Ports[i]));
    std::vector<int> statuses(count, ExitStatus::Done);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < count; ++i)
        threads.emplace_back([&, i] { statuses[i] = TPortRun(command, records, i, *writers[i], diagnostics).Run(); });
    for (std::thread& thread : threads)
        thread.join();
    // The stop request is ended only after every port thread has returned, so a late signal still
    // reaches every port of this run.
    EndStopRequest();
    diagnostics.Finish();

    // Records that could not be written are lost: the run failed, whatever the instruments did.
    status = *std::max_element(statuses.begin(), statuses.end());
    for (const auto& file : files) {
        if (!file->Close())
            lost(file->Path);
    }
    if (files.empty() && !out.flush())
        lost("standard output");
    return status;
}

// Partial writes are continued and EINTR is retried. A zero or other failed write stops the loop
// and returns fewer bytes than asked, which the stream takes as a failure. EPIPE also asks every
// port to stop with OutputClosed.
std::streamsize TDescriptorOutput::xsputn(const char* text, std::streamsize size)
{
    std::streamsize written = 0;
    while (written < size) {
        const ssize_t count = write(Descriptor, text + written, static_cast<std::size_t>(size - written));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            if (count < 0 && errno == EPIPE)
                StopAllPorts(ExitStatus::OutputClosed);
            break;
        }
        written += count;
    }
    return written;
}

// With no buffer there is nothing to flush, so an eof argument succeeds at once. A single
// character goes through xsputn like any other piece.
TDescriptorOutput::int_type TDescriptorOutput::overflow(int_type c)
{
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
}
