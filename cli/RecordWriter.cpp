#include "cli/RecordWriter.h"

#include "serial/PrintableText.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>

#include <unistd.h>

namespace {

// A JSON string of the text made printable, so that the line is valid UTF-8 whatever the text held.
std::string Quoted(const std::string& text)
{
    std::string quoted = "\"";
    for (const char c : PrintableText(text)) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            quoted += escape;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

// The readings behind the figures are 32-bit floats: more than 7 significant digits would show only their
// rounding ("999.333312988281"). %g never writes a form that JSON does not take.
std::string Number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.7g", value);
    return text;
}

std::string FieldText(const TFieldValue& value, bool json)
{
    if (std::holds_alternative<long long>(value))
        return std::to_string(std::get<long long>(value));
    if (std::holds_alternative<double>(value))
        return Number(std::get<double>(value));
    if (std::holds_alternative<std::string>(value))
        // A TSV field never holds the separators of the format: a TAB or a line end is written as \x09,
        // \x0A, \x0D like every other control character.
        return json ? Quoted(std::get<std::string>(value)) : PrintableText(std::get<std::string>(value));
    return json ? "null" : "";
}

}  // namespace

TFieldValue FigureNumber(const std::string& text)
{
    // The texts are written with a full stop whatever the regional settings (see RunCommandLine).
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data() || !std::isfinite(value))
        return std::monostate{};
    return value;
}

TRecordWriter::TRecordWriter(std::ostream& out, std::mutex& lock, bool json, std::string port)
    : Out(out), Lock(lock), Json(json), Port(std::move(port))
{
}

void TRecordWriter::Write(const char* kind, std::initializer_list<TField> fields)
{
    std::string line;
    if (Json) {
        line = "{" + (Port.empty() ? "" : "\"port\":" + Quoted(Port) + ",") + "\"kind\":" + Quoted(kind);
        for (const TField& field : fields)
            line += "," + Quoted(field.Name) + ":" + FieldText(field.Value, true);
        line += "}\n";
    } else {
        line = (Port.empty() ? "" : PrintableText(Port) + "\t") + kind;
        for (const TField& field : fields)
            line += "\t" + FieldText(field.Value, false);
        line += "\n";
    }
    const std::lock_guard<std::mutex> guard(Lock);
    Out << line << std::flush;
}

TRecordFile::TRecordFile(std::string path, int descriptor) : Path(std::move(path)), Descriptor(descriptor), Buffer(descriptor) {}

TRecordFile::~TRecordFile()
{
    if (Descriptor >= 0)
        close(Descriptor);
}

bool TRecordFile::Close()
{
    const bool written = Stream.good();
    const int descriptor = std::exchange(Descriptor, -1);
    return close(descriptor) == 0 && written;
}
