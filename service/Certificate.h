// The calibration certificate: one session of one instrument on A4, as a PDF whose text can be extracted:
// identity, dates, technician, settings and calibration tables as found and as left, the reference points
// the table was built from, the verification results, and room for signatures. Making it needs a
// QGuiApplication (the offscreen platform will do) for the fonts.
#pragma once

#include "service/RecordStore.h"

#include <QByteArray>
#include <QString>

// The session of the instrument with serial number `serialNo` that a certificate is made from: `sessionId`
// when given, else the instrument's latest session. Throws TRecordsError when there is none, or when the
// session given serviced another instrument.
TSessionRecords CertificateSession(TRecordStore& store, int serialNo, const QString& sessionId);

// The certificate as PDF bytes. Throws TRecordsError when the records do not make a session.
QByteArray CertificatePdf(const TSessionRecords& session);

// Writes the certificate to `path` under the output-file rules; throws TRecordsError with the reason when
// it cannot.
void WriteCertificate(const TSessionRecords& session, const QString& path);
