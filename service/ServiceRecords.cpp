/*
 * Converts service records to and from flat JSON objects, and to compact JSON lines for the spool
 * and export. Writing puts the event's own fields and the envelope (id, session, seq, time, kind)
 * into one object; the kind name is chosen by the variant's index. Reading picks the event type
 * from that kind and checks each field's type and range. It throws TRecordsError at the first
 * fault, so a damaged line yields no record at all.
 */
#include "service/ServiceRecords.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>

namespace {

// Combines the lambdas in EventJson into one callable for std::visit, with one overload per event
// type.
template <class... Visitors>
struct TOverloaded : Visitors... {
    using Visitors::operator()...;
};

QJsonObject IdentityJson(const TIdentity& identity)
{
    return {{"part_code", identity.PartCode},
            {"year", identity.ProdYear},
            {"month", identity.ProdMonth},
            {"serial", identity.SerialNo}};
}

QJsonObject SettingsJson(const TSettings& settings)
{
    return {{"trigger_count", settings.TriggerCount},
            {"trigger_mask", settings.TriggerMask},
            {"beep_time", settings.BeepTime},
            {"shutdown_time", settings.ShutDownTime}};
}

QJsonObject TableJson(const TTableValues& table)
{
    QJsonArray entries;
    // Each entry is written as a two-element array [code, gap], which TableFrom reads back by
    // position.
    for (const TTableEntry& entry : table.Entries)
        entries.append(QJsonArray{entry.Code, entry.Gap});
    return {{"range", table.Range}, {"entries", entries}};
}

void PutPlace(QJsonObject& object, const TTableLocation& place)
{
    object["block"] = place.Block;
    object["base"] = place.Base;
}

// Reading back: every field must be there with the right type and range, so that a damaged spool line or row
// is refused as a whole instead of coming back with zeros.
const QJsonValue& Require(const QJsonValue& value, QJsonValue::Type type, const char* name)
{
    if (value.type() != type)
        throw TRecordsError(std::string("the record's field \"") + name + "\" is missing or malformed");
    return value;
}

// A missing name yields an Undefined value. That matches no requested type, so a missing field is
// refused the same way as a field of the wrong type.
QJsonValue Field(const QJsonObject& object, const char* name, QJsonValue::Type type)
{
    const QJsonValue value = object.value(QLatin1String(name));
    Require(value, type, name);
    return value;
}

int IntField(const QJsonObject& object, const char* name, int low, int high)
{
    const double number = Field(object, name, QJsonValue::Double).toDouble();
    // The negated test also refuses NaN, and the floor test refuses fractions. For month, 0 and 13
    // fail the range test, 3.5 fails the floor test, and 3 passes.
    if (!(number >= low && number <= high) || number != std::floor(number))
        throw TRecordsError(std::string("the record's field \"") + name + "\" is out of range");
    return static_cast<int>(number);
}

QString TextField(const QJsonObject& object, const char* name)
{
    return Field(object, name, QJsonValue::String).toString();
}

QJsonObject ObjectField(const QJsonObject& object, const char* name)
{
    return Field(object, name, QJsonValue::Object).toObject();
}

TIdentity IdentityFrom(const QJsonObject& object)
{
    TIdentity identity;
    // The bounds are the only check on these values: month must be 1 to 12, the serial must fit in
    // two bytes, and the others in one.
    identity.PartCode = IntField(object, "part_code", 0, 255);
    identity.ProdYear = IntField(object, "year", 0, 255);
    identity.ProdMonth = IntField(object, "month", 1, 12);
    identity.SerialNo = IntField(object, "serial", 0, 65535);
    return identity;
}

TSettings SettingsFrom(const QJsonObject& object)
{
    TSettings settings;
    // Each value is range-checked to 0..255 before the cast, so the narrowing never wraps.
    settings.TriggerCount = static_cast<std::uint8_t>(IntField(object, "trigger_count", 0, 255));
    settings.TriggerMask = static_cast<std::uint8_t>(IntField(object, "trigger_mask", 0, 255));
    settings.BeepTime = static_cast<std::uint8_t>(IntField(object, "beep_time", 0, 255));
    settings.ShutDownTime = static_cast<std::uint8_t>(IntField(object, "shutdown_time", 0, 255));
    return settings;
}

TTableValues TableFrom(const QJsonObject& object)
{
    TTableValues table;
    table.Range = IntField(object, "range", 0, 255);
    for (const QJsonValue& value : Field(object, "entries", QJsonValue::Array).toArray()) {
        // Each entry must itself be an array with exactly two elements.
        const QJsonArray pair = Require(value, QJsonValue::Array, "entries").toArray();
        if (pair.size() != 2)
            throw TRecordsError("the record's field \"entries\" is malformed");
        // The pair is wrapped in an object so that IntField's type and range checks apply to each
        // element. Its error message then names code or gap.
        const QJsonObject entry{{"code", pair[0]}, {"gap", pair[1]}};
        table.Entries.push_back({static_cast<std::uint16_t>(IntField(entry, "code", 0, 65535)),
                                 static_cast<std::uint16_t>(IntField(entry, "gap", 0, 65535))});
    }
    return table;
}

TTableLocation PlaceFrom(const QJsonObject& object)
{
    // Block and base sit at the top level of the event, beside the table, just as PutPlace writes
    // them.
    return {IntField(object, "block", 0, 255), IntField(object, "base", 0, 65535)};
}

QJsonObject EventJson(const TServiceEvent& event)
{
    return std::visit(
        TOverloaded{
            [](const TSessionStarted& e) {
                return QJsonObject{{"front_end", e.FrontEnd}, {"machine", e.Machine}, {"user", e.User},
                                   {"port", e.Port},          {"device", e.Device}};
            },
            [](const TSessionEnded&) { return QJsonObject{}; },
            [](const TIdentityReadEvent& e) { return QJsonObject{{"value", IdentityJson(e.Value)}}; },
            [](const TIdentityWritten& e) {
                QJsonObject o{{"after", IdentityJson(e.After)}};
                // before is written only when it is present in the event. On reading, EventFrom
                // treats an absent key as no before value.
                if (e.Before)
                    o["before"] = IdentityJson(*e.Before);
                return o;
            },
            [](const TSettingsReadEvent& e) { return QJsonObject{{"value", SettingsJson(e.Value)}}; },
            [](const TSettingsWritten& e) {
                QJsonObject o{{"after", SettingsJson(e.After)}};
                if (e.Before)
                    o["before"] = SettingsJson(*e.Before);
                return o;
            },
            [](const TTableReadEvent& e) {
                QJsonObject o{{"table", TableJson(e.Table)}};
                PutPlace(o, e.Place);
                return o;
            },
            [](const TTableWritten& e) {
                QJsonObject o{{"after", TableJson(e.After)}};
                if (e.Before)
                    o["before"] = TableJson(*e.Before);
                PutPlace(o, e.Place);
                return o;
            },
            [](const TTableVerified& e) {
                // passed is written for readers of the export only; EventFrom does not read it
                // back.
                QJsonObject o{{"expected", TableJson(e.Expected)}, {"found", TableJson(e.Found)}, {"passed", e.Passed()}};
                PutPlace(o, e.Place);
                return o;
            },
            [](const TReferencePoint& e) {
                return QJsonObject{{"gap", e.Gap},
                                   {"code", e.Code},
                                   {"readings", e.Readings},
                                   {"sigma_percent", e.SigmaPercent},
                                   {"filtered", e.Filtered}};
            },
            [](const TArchivePageRead& e) {
                QJsonArray values;
                for (std::uint16_t value : e.Values)
                    values.append(value);
                return QJsonObject{{"page", e.Page}, {"values", values}};
            },
            [](const TFailure& e) { return QJsonObject{{"operation", e.Operation}, {"reason", e.Reason}}; },
        },
        event);
}

TServiceEvent EventFrom(const QString& kind, const QJsonObject& o)
{
    // Any kind not matched here reaches the throw at the end, so the line is refused rather than
    // guessed at.
    if (kind == "session_started")
        return TSessionStarted{TextField(o, "front_end"), TextField(o, "machine"), TextField(o, "user"),
                               TextField(o, "port"), TextField(o, "device")};
    if (kind == "session_ended")
        return TSessionEnded{};
    if (kind == "identity_read")
        return TIdentityReadEvent{IdentityFrom(ObjectField(o, "value"))};
    if (kind == "identity_written") {
        TIdentityWritten e{{}, IdentityFrom(ObjectField(o, "after"))};
        // A before key that is present but malformed is refused, not treated as absent.
        if (o.contains("before"))
            e.Before = IdentityFrom(ObjectField(o, "before"));
        return e;
    }
    if (kind == "settings_read")
        return TSettingsReadEvent{SettingsFrom(ObjectField(o, "value"))};
    if (kind == "settings_written") {
        TSettingsWritten e{{}, SettingsFrom(ObjectField(o, "after"))};
        if (o.contains("before"))
            e.Before = SettingsFrom(ObjectField(o, "before"));
        return e;
    }
    if (kind == "table_read")
        return TTableReadEvent{PlaceFrom(o), TableFrom(ObjectField(o, "table"))};
    if (kind == "table_written") {
        TTableWritten e{PlaceFrom(o), {}, TableFrom(ObjectField(o, "after"))};
        if (o.contains("before"))
            e.Before = TableFrom(ObjectField(o, "before"));
        return e;
    }
    if (kind == "table_verified")
        return TTableVerified{PlaceFrom(o), TableFrom(ObjectField(o, "expected")), TableFrom(ObjectField(o, "found"))};
    if (kind == "reference_point") {
        TReferencePoint e;
        e.Gap = static_cast<std::uint16_t>(IntField(o, "gap", 0, 65535));
        e.Code = static_cast<std::uint16_t>(IntField(o, "code", 0, 65535));
        // readings, like seq, is capped at 2^30, which fits in an int.
        e.Readings = IntField(o, "readings", 0, 1 << 30);
        // sigma_percent is checked only for type, so any number passes.
        e.SigmaPercent = Field(o, "sigma_percent", QJsonValue::Double).toDouble();
        e.Filtered = Field(o, "filtered", QJsonValue::Bool).toBool();
        return e;
    }
    if (kind == "archive_page") {
        TArchivePageRead e{IntField(o, "page", 0, 65535), {}};
        for (const QJsonValue& value : Field(o, "values", QJsonValue::Array).toArray()) {
            // Wrapped in an object for the same reason as table entries: IntField then checks each
            // page value's type and range.
            const QJsonObject wrapped{{"value", value}};
            e.Values.push_back(static_cast<std::uint16_t>(IntField(wrapped, "value", 0, 65535)));
        }
        return e;
    }
    if (kind == "failure")
        return TFailure{TextField(o, "operation"), TextField(o, "reason")};
    throw TRecordsError("unknown record kind \"" + kind.toStdString() + "\"");
}

}  // namespace

QString EventKind(const TServiceEvent& event)
{
    // The names must follow the order of TServiceEvent's alternatives, because the index selects
    // the name. The static_assert checks only that the counts agree.
    static const char* const kinds[] = {"session_started",  "session_ended",   "identity_read", "identity_written",
                                        "settings_read",    "settings_written", "table_read",    "table_written",
                                        "table_verified",   "reference_point", "archive_page",  "failure"};
    static_assert(std::size(kinds) == std::variant_size_v<TServiceEvent>);
    return QString::fromLatin1(kinds[event.index()]);
}

QString RecordTime(const QDateTime& time)
{
    // Every stored time is converted to UTC and carries milliseconds, so all stored times share
    // one textual form.
    return time.toUTC().toString(Qt::ISODateWithMs);
}

QJsonObject RecordToJson(const TServiceRecord& record)
{
    QJsonObject object = EventJson(record.Event);
    // The envelope fields are set after the event's own fields, so they would replace any event
    // field of the same name.
    object["id"] = record.Id;
    object["session"] = record.SessionId;
    object["seq"] = record.Sequence;
    object["time"] = RecordTime(record.Time);
    object["kind"] = EventKind(record.Event);
    return object;
}

TServiceRecord RecordFromJson(const QJsonObject& object)
{
    TServiceRecord record;
    record.Id = TextField(object, "id");
    record.SessionId = TextField(object, "session");
    record.Sequence = IntField(object, "seq", 0, 1 << 30);
    // Text that does not parse gives an invalid QDateTime, which is refused below along with empty
    // ids.
    record.Time = QDateTime::fromString(TextField(object, "time"), Qt::ISODateWithMs);
    if (!record.Time.isValid() || record.Id.isEmpty() || record.SessionId.isEmpty())
        throw TRecordsError("the record's id, session or time is malformed");
    // Converting to UTC means a time written with an offset comes back in the same form that
    // RecordTime writes.
    record.Time = record.Time.toUTC();
    record.Event = EventFrom(TextField(object, "kind"), object);
    return record;
}

QByteArray RecordLine(const TServiceRecord& record)
{
    // Compact output contains no line breaks, so each record is exactly one line.
    return QJsonDocument(RecordToJson(record)).toJson(QJsonDocument::Compact);
}

TServiceRecord RecordFromLine(const QByteArray& line)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    // A valid JSON array or plain value is refused too, because only objects are records.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        throw TRecordsError("a record line is no JSON object: " + error.errorString().toStdString());
    return RecordFromJson(document.object());
}
