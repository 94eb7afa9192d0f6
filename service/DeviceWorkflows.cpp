#include "service/DeviceWorkflows.h"

#include "service/SessionRecording.h"

#include <QString>

#include <string>

namespace {

// Fills the part every task reports from the link as the task left it.
void Conclude(TTaskResult& result, const TInstrumentLink& link, bool ok)
{
    result.Ok = ok;
    if (!ok)
        result.Failure = link.Failure;
    result.DeviceGone = link.Port && link.Port->Fault() == TPortFault::DeviceGone;
}

// A stop request that remembers whether it said stop.
TStopRequest Remembering(const TStopRequest& stop, bool& stopped)
{
    if (!stop)
        return nullptr;
    return [&stop, &stopped] { return stopped = stopped || stop(); };
}

// Records the task's outcome when the link's session is recorded: its values through `recordValues` when it
// worked, else the failure with its reason. A stopped read records nothing: nothing failed, nothing whole came.
template <class TRecordValues>
void Record(const TInstrumentLink& link, const TTaskResult& result, const QString& operation,
            const TRecordValues& recordValues)
{
    TSessionRecording* recording = RecordingOf(link);
    if (!recording || result.Stopped)
        return;
    if (result.Ok)
        recordValues(*recording);
    else
        recording->Failed(operation, result.Reason());
}

TTableValues TableValues(const TTableHeader& header, std::span<const TTableEntry> entries)
{
    return {header.Range, {entries.begin(), entries.end()}};
}

std::string EntryText(const TTableEntry& entry)
{
    return "code " + std::to_string(entry.Code) + ", gap " + std::to_string(entry.Gap);
}

}  // namespace

TSessionStart StartSession(TInstrumentLink& link)
{
    TSessionStart result;
    link.OpenSession();
    Conclude(result, link, link.LinkOk);
    if (!result.Ok) {
        EndSession(link, TCloseForm::Raw);
        return result;
    }
    result.Identity = TIdentity::Decode(link.Record());
    // A session that opened is recorded from its identity on.
    if (TSessionRecording* recording = RecordingOf(link))
        recording->Started(result.Identity);
    return result;
}

void EndSession(TInstrumentLink& link, TCloseForm form)
{
    link.CloseSession(form);
    if (form == TCloseForm::Raw) {
        std::uint8_t echo = 0;
        link.Port->ReadByte(echo);
    }
    if (TSessionRecording* recording = RecordingOf(link))
        recording->Ended();
}

TIdentityRead ReadIdentity(TInstrumentLink& link)
{
    TIdentityRead result;
    link.GetID();
    Conclude(result, link, link.LinkOk);
    if (result.Ok)
        result.Identity = TIdentity::Decode(link.Record());
    Record(link, result, "identity read", [&](TSessionRecording& r) { r.IdentityRead(result.Identity); });
    return result;
}

TSettingsRead ReadSettings(TInstrumentLink& link)
{
    TSettingsRead result;
    link.LinkOk = true;
    link.GetData();
    Conclude(result, link, link.LinkOk);
    if (result.Ok)
        result.Settings = TSettings::Decode(link.Record());
    Record(link, result, "settings read", [&](TSessionRecording& r) { r.SettingsRead(result.Settings); });
    return result;
}

TTaskResult WriteIdentity(TInstrumentLink& link, const TIdentity& identity)
{
    TTaskResult result;
    link.SetRecord(identity.Encode());
    link.PutID();
    Conclude(result, link, link.LinkOk);
    Record(link, result, "identity write", [&](TSessionRecording& r) { r.IdentityWritten(identity); });
    return result;
}

TTaskResult WriteSettings(TInstrumentLink& link, const TSettings& settings)
{
    TTaskResult result;
    link.SetRecord(settings.Encode());
    link.LinkOk = true;
    link.PutData();
    Conclude(result, link, link.LinkOk);
    Record(link, result, "settings write", [&](TSessionRecording& r) { r.SettingsWritten(settings); });
    return result;
}

std::string TTableOverflow::Text() const
{
    return "the header announces " + std::to_string(Announced) + " entries; the table holds " + std::to_string(Held) +
           ", and only those were read";
}

namespace {

// The table as it is read, unrecorded: a verification's read-back is no reading of the table as found.
TTableRead ReadTableUnrecorded(TInstrumentLink& link, const TTableLocation& location, const TTableProgress& progress,
                               const TStopRequest& stop)
{
    TTableRead result;
    // A header's count is believed only as far as the table's room reaches.
    const int capacity = TableCapacity(location.Block);
    TTableHeader header{-1, 0};  // Range stays -1 when the header read fails
    link.GetTable(
        location.Block, location.Base, capacity, header,
        [&](int, std::span<const std::uint16_t> words) {
            result.Entries.push_back({words[0], words[1]});
            if (progress)
                progress(static_cast<int>(result.Entries.size()));
        },
        Remembering(stop, result.Stopped));
    if (header.Range >= 0) {
        result.Header = header;
        if (header.Count > capacity)
            result.Overflow = TTableOverflow{header.Count, capacity};
    }
    Conclude(result, link, link.LinkOk);
    return result;
}

}  // namespace

TTableRead ReadTable(TInstrumentLink& link, const TTableLocation& location, const TTableProgress& progress,
                     const TStopRequest& stop)
{
    TTableRead result = ReadTableUnrecorded(link, location, progress, stop);
    Record(link, result, "table read",
           [&](TSessionRecording& r) { r.TableRead(location, TableValues(*result.Header, result.Entries)); });
    return result;
}

TTaskResult WriteTable(TInstrumentLink& link, const TTableLocation& location, const TTableHeader& header,
                       std::span<const TTableEntry> entries)
{
    TSessionRecording* recording = RecordingOf(link);
    // Refused before the header goes out, so that a refused table leaves the instrument as it was.
    try {
        CheckTableRoom(location.Block, static_cast<int>(entries.size()));
    } catch (const TTableFull& error) {
        if (recording)
            recording->Failed("table write", error.what());
        throw;
    }
    TTaskResult result;
    link.PutTable(location.Block, location.Base, header, entries);
    Conclude(result, link, link.LinkOk);
    Record(link, result, "table write",
           [&](TSessionRecording& r) { r.TableWritten(location, TableValues(header, entries)); });
    return result;
}

std::string TTableMismatch::Text() const
{
    if (Entry < 0)
        return "the header reads range " + std::to_string(ReadHeader.Range) + ", count " +
               std::to_string(ReadHeader.Count) + "; written range " + std::to_string(WrittenHeader.Range) +
               ", count " + std::to_string(WrittenHeader.Count);
    return "entry " + std::to_string(Entry) + " reads " + EntryText(Read) + "; written " + EntryText(Written);
}

TTableVerify VerifyTable(TInstrumentLink& link, const TTableLocation& location, const TTableHeader& written,
                         std::span<const TTableEntry> entries, const TStopRequest& stop)
{
    TTableVerify result;
    result.ReadBack = ReadTableUnrecorded(link, location, nullptr, stop);
    static_cast<TTaskResult&>(result) = result.ReadBack;
    if (!result.Ok || result.Stopped) {
        Record(link, result, "table verification", [](TSessionRecording&) {});
        return result;
    }
    const TTableRead& read = result.ReadBack;
    if (read.Header->Range != written.Range || read.Header->Count != written.Count) {
        result.Mismatch = TTableMismatch{written, *read.Header, -1, {}, {}};
    } else {
        for (std::size_t i = 0; i < read.Entries.size() && i < entries.size(); ++i) {
            if (read.Entries[i] != entries[i]) {
                result.Mismatch = TTableMismatch{written, *read.Header, static_cast<int>(i), entries[i], read.Entries[i]};
                break;
            }
        }
    }
    result.Ok = !result.Mismatch;
    if (TSessionRecording* recording = RecordingOf(link))
        recording->TableVerified(location, TableValues(written, entries), TableValues(*read.Header, read.Entries));
    return result;
}

std::string TPageRead::FailedText() const
{
    std::string text = "Page " + std::to_string(Page) + " failed";
    if (Count > 0)
        text += " at value " + std::to_string(Values.size());
    return text;
}

TPageRead ReadArchivePage(TInstrumentLink& link, int page, const TPageProgress& progress, const TStopRequest& stop)
{
    TPageRead result;
    result.Page = page;
    if (progress)
        progress(page, 0);
    result.Count = link.GetPage(
        page,
        [&](int, std::span<const std::uint16_t> words) {
            result.Values.push_back(words[0]);
            if (progress && result.Values.size() % ValuesPerProgressStep == 0)
                progress(page, static_cast<int>(result.Values.size()));
        },
        Remembering(stop, result.Stopped));
    Conclude(result, link, link.LinkOk);
    if (!result.Ok) {
        result.State = TPageState::Failed;
        // The values that came before the failure are shown, with the place where the page was cut short.
        if (result.Count > 0)
            result.Rows = PageRows(page, result.Count, result.Values);
    } else if (result.Stopped) {
        result.State = TPageState::Stopped;
    } else if (MemoryMap::PageEmpty(result.Count)) {
        result.State = TPageState::Empty;
    } else {
        result.State = TPageState::Values;
        result.Figures = PageFigures(result.Values);
        result.Rows = PageRows(page, result.Count, result.Values);
    }
    // An empty page is harvested too, with no values.
    Record(link, result, QString("archive page %1 read").arg(page), [&](TSessionRecording& r) {
        r.PageRead(page, result.State == TPageState::Values ? result.Values : std::vector<std::uint16_t>{});
    });
    return result;
}

bool TArchiveRead::LastPageOk() const
{
    return !Pages.empty() && Pages.back().State != TPageState::Failed;
}

std::vector<TPageRow> TArchiveRead::Rows() const
{
    std::vector<TPageRow> rows;
    for (const TPageRead& page : Pages)
        rows.insert(rows.end(), page.Rows.begin(), page.Rows.end());
    return rows;
}

TArchiveRead ReadArchivePages(TInstrumentLink& link, const std::vector<int>& pages, const TPageProgress& progress,
                              const TStopRequest& stop, const TPageDone& pageRead)
{
    TArchiveRead result;
    for (const int page : pages) {
        if (stop && stop()) {
            result.Stopped = true;
            break;
        }
        const TPageRead& read = result.Pages.emplace_back(ReadArchivePage(link, page, progress, stop));
        if (pageRead)
            pageRead(read);
        if (read.Stopped) {
            result.Stopped = true;
            break;
        }
        // A device that is gone answers no later page either.
        if (read.DeviceGone) {
            result.DeviceGone = true;
            break;
        }
    }
    return result;
}

std::vector<int> AllPages()
{
    std::vector<int> pages;
    for (int page = 0; page < MemoryMap::Pages; ++page)
        pages.push_back(page);
    return pages;
}

TMemoryRead ReadMemoryWindow(TInstrumentLink& link, int block, int window, const TMemoryProgress& progress,
                             const TStopRequest& stop)
{
    TMemoryRead result;
    result.Block = block;
    result.Window = window;
    if (progress)
        progress(0);
    link.ReadWindow(
        block, window,
        [&](int, std::span<const std::uint16_t> words) {
            result.Words.push_back(words[0]);
            if (progress && result.Words.size() % WordsPerProgressStep == 0)
                progress(static_cast<int>(result.Words.size()));
        },
        Remembering(stop, result.Stopped));
    Conclude(result, link, link.LinkOk);
    // From the first word that did not come on, no row shows a value.
    for (int index = 0; index < MemoryMap::WindowWords; ++index) {
        const auto word = index < static_cast<int>(result.Words.size()) ? std::optional(result.Words[index]) : std::nullopt;
        result.Rows.push_back(MemoryRow(index, word));
    }
    return result;
}

bool TPoll::StatusFailed() const
{
    return State == TPollState::NotEchoed || (State == TPollState::Failed && Failure.Command == Command::GetStatus);
}

TPoll PollReading(TInstrumentLink& link, bool withGap)
{
    TPoll result;
    link.LinkOk = true;
    if (!link.GetStatus()) {
        Conclude(result, link, false);
        result.State = TPollState::NotEchoed;
        return result;
    }
    const bool statusWhole = link.LinkOk;
    // Reply is the last byte of the status exchange: the checksum byte, which equals the status byte when
    // the exchange is whole. A 0 there means nothing new, even in place of a checksum that did not match:
    // nothing counts, and the next poll asks again.
    if (link.Reply == 0) {
        Conclude(result, link, true);
        result.State = TPollState::NothingNew;
        return result;
    }
    // A reading counts only after a whole status exchange (its byte and its checksum) and a whole code
    // exchange: a status that did not come whole says nothing about a reading, so no code is asked for.
    if (!statusWhole) {
        Conclude(result, link, false);
        result.State = TPollState::Failed;
        return result;
    }
    link.GetCode();
    if (link.LinkOk) {
        result.Code = link.Word(0);
        if (withGap) {
            link.GetGap();
            if (link.LinkOk)
                result.Gap = link.Word(0);
        }
    }
    Conclude(result, link, link.LinkOk);
    result.State = result.Ok ? TPollState::Reading : TPollState::Failed;
    return result;
}
