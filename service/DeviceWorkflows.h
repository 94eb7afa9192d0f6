// The device tasks both front ends run: each one drives its transactions and chains over a link whose port
// is open, makes every decision about what came back (a page's state, whether a reading counts, whether a
// table was written as meant, how much of a table to read, which page comes next), and hands back a typed
// result. Nothing here logs or shows anything: the window and trelvo-cli word the results themselves.
//
// Long reads (table, archive pages, memory window) report how far they have come and ask a stop request
// between two exchanges, never inside a write; a stopped read says so in its result.
#pragma once

#include "protocol/InstrumentLink.h"
#include "service/ArchivePage.h"
#include "service/MemoryWindow.h"
#include "service/SettingsRecord.h"
#include "service/TableRules.h"

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Asked between two exchanges of a long read: true stops it there.
using TStopRequest = TInstrumentLink::TStopRequest;

// What every task reports beside its values.
struct TTaskResult {
    bool Ok = false;
    // The first failed step, when the task failed.
    TLinkFailure Failure;
    // The port found the device gone (an unplugged adapter): the session is over, and no later task can work.
    bool DeviceGone = false;
    // A stop request ended a long read before it was whole; nothing failed.
    bool Stopped = false;

    // Why the task failed, in one line: the failure record's text.
    std::string Reason() const { return Failure.Text(); }
};

// Session start: the identity the instrument answers OpenSession with. A start that failed has already sent
// the raw session end, so that an instrument that took the command half-way is back at rest.
struct TSessionStart : TTaskResult {
    TIdentity Identity;
};
TSessionStart StartSession(TInstrumentLink& link);

// Sends the session end. The raw form works whatever state the instrument is in, and its echo is taken off
// the line, so that it cannot pass for the echo of the first command when the port is opened again at once.
// The echoed form goes out only while the last transaction succeeded.
void EndSession(TInstrumentLink& link, TCloseForm form);

struct TIdentityRead : TTaskResult {
    TIdentity Identity;
};
TIdentityRead ReadIdentity(TInstrumentLink& link);

struct TSettingsRead : TTaskResult {
    TSettings Settings;
};
TSettingsRead ReadSettings(TInstrumentLink& link);

// Each record is sent as it is; build it with IdentityFromTexts or SettingsFromTexts first, so that a bad
// text sends nothing.
TTaskResult WriteIdentity(TInstrumentLink& link, const TIdentity& identity);
TTaskResult WriteSettings(TInstrumentLink& link, const TSettings& settings);

// A header that announces more entries than the table's place holds: only those it holds were read.
struct TTableOverflow {
    int Announced = 0;
    int Held = 0;
    std::string Text() const;
};

struct TTableRead : TTaskResult {
    // Set once the header came; its range and count as the instrument holds them.
    std::optional<TTableHeader> Header;
    // The entries that came, in order: after a failed or stopped read only those before it.
    std::vector<TTableEntry> Entries;
    std::optional<TTableOverflow> Overflow;
};
// Progress: the entries read so far.
using TTableProgress = std::function<void(int entriesRead)>;
TTableRead ReadTable(TInstrumentLink& link, const TTableLocation& location, const TTableProgress& progress = nullptr,
                     const TStopRequest& stop = nullptr);

// Writes the header, then every entry; never stopped part-way. Throws TTableFull, before anything is sent,
// when the entries do not fit the table's place.
TTaskResult WriteTable(TInstrumentLink& link, const TTableLocation& location, const TTableHeader& header,
                       std::span<const TTableEntry> entries);

// Where the table read back differs from what was written: the header, or the first entry that differs.
struct TTableMismatch {
    TTableHeader WrittenHeader;
    TTableHeader ReadHeader;
    int Entry = -1;  // -1: the header differs
    TTableEntry Written;
    TTableEntry Read;
    std::string Text() const;
};

// Reads the table back and compares it with what was written. Ok only when the read succeeded and matched;
// a difference is no failure of the link, so Mismatch, not Failure, says what it is.
struct TTableVerify : TTaskResult {
    TTableRead ReadBack;
    std::optional<TTableMismatch> Mismatch;
};
TTableVerify VerifyTable(TInstrumentLink& link, const TTableLocation& location, const TTableHeader& written,
                         std::span<const TTableEntry> entries, const TStopRequest& stop = nullptr);

enum class TPageState {
    Values,   // the header's count was 1 to 122 and every value came
    Empty,    // the header's count was 0 or more than a page holds: no values
    Failed,   // the header, or a value, could not be read
    Stopped,  // a stop request came between two values: nothing of the page is shown
};

struct TPageRead : TTaskResult {
    int Page = 0;
    TPageState State = TPageState::Failed;
    int Count = 0;  // the header's count; 0 when the header could not be read
    std::vector<std::uint16_t> Values;
    std::optional<TPageFigures> Figures;  // with State Values
    // The page's grid rows (PageRows): none for an empty page, a page whose header failed or a stopped page.
    std::vector<TPageRow> Rows;

    // "Page 3 failed", or "Page 3 failed at value 16" when the header came.
    std::string FailedText() const;
};
// Progress: the page being read and the values read of it so far, at its start and every ValuesPerProgressStep values.
using TPageProgress = std::function<void(int page, int valuesRead)>;
TPageRead ReadArchivePage(TInstrumentLink& link, int page, const TPageProgress& progress = nullptr,
                          const TStopRequest& stop = nullptr);

// The pages asked for, in order, each handed to `pageRead` (when set) as soon as it is read. A device that
// is gone answers no page: no page is tried after it. A stop request is asked before each page and between
// its values.
struct TArchiveRead {
    std::vector<TPageRead> Pages;
    bool DeviceGone = false;
    bool Stopped = false;

    // Whether the last page read did not fail (an empty page did not).
    bool LastPageOk() const;
    // Every page's rows, in order.
    std::vector<TPageRow> Rows() const;
};
using TPageDone = std::function<void(const TPageRead& page)>;
TArchiveRead ReadArchivePages(TInstrumentLink& link, const std::vector<int>& pages,
                              const TPageProgress& progress = nullptr, const TStopRequest& stop = nullptr,
                              const TPageDone& pageRead = nullptr);
// All pages, 0 to 7.
std::vector<int> AllPages();

// How often a memory window read reports how far it has come.
constexpr int WordsPerProgressStep = 16;

struct TMemoryRead : TTaskResult {
    int Block = 0;
    int Window = 0;
    // The words that came, from the window's first on.
    std::vector<std::uint16_t> Words;
    // All of the window's rows; a word that did not come shows only its offset.
    std::vector<TMemoryRow> Rows;

    // The address of word `index` of the window.
    int Address(int index) const { return MemoryMap::Window(Window) + 2 * index; }
};
// Progress: the words read so far, at the start and every WordsPerProgressStep words.
using TMemoryProgress = std::function<void(int wordsRead)>;
TMemoryRead ReadMemoryWindow(TInstrumentLink& link, int block, int window, const TMemoryProgress& progress = nullptr,
                             const TStopRequest& stop = nullptr);

enum class TPollState {
    NotEchoed,   // neither of the two status commands was echoed: polling should stop
    NothingNew,  // the instrument has no new reading
    Reading,     // a reading came and counts
    Failed,      // the status exchange or a reading exchange failed: nothing counts, the next poll may try again
};

struct TPoll : TTaskResult {
    TPollState State = TPollState::Failed;
    // With State Reading the code, and the gap when it was asked for. In a failed poll that asked for the
    // gap, a code that came before the gap failed is still here.
    std::optional<std::uint16_t> Code;
    std::optional<std::uint16_t> Gap;

    // Whether the poll failed in the status exchange (not echoed, or its byte or checksum failed), rather than
    // in the reading.
    bool StatusFailed() const;
};
// One poll: the status, then the code (and the gap, when `withGap`) when there is a new reading.
TPoll PollReading(TInstrumentLink& link, bool withGap);
