// A second program writing service records at the same time as the test: records_writer LOCATION SESSIONS
// RECORDS writes SESSIONS sessions of RECORDS archive pages each. Exits 1 when the recorder reported a failure.
#include "service/ServiceRecorder.h"

#include <QCoreApplication>

#include <atomic>
#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: records_writer LOCATION SESSIONS RECORDS\n");
        return 2;
    }
    const int sessions = std::atoi(argv[2]);
    const int records = std::atoi(argv[3]);
    std::atomic<bool> failed = false;
    try {
        TServiceRecorder recorder(TRecordsLocation::FromText(QString::fromLocal8Bit(argv[1])),
                                  [&](const QString& reason) {
                                      std::fprintf(stderr, "records not saved: %s\n", qPrintable(reason));
                                      failed = true;
                                  });
        for (int session = 0; session < sessions; ++session) {
            recorder.BeginSession("cli", "/dev/ttyS" + QString::number(session), "second program");
            for (int page = 0; page < records; ++page)
                recorder.Record(TArchivePageRead{page, {static_cast<std::uint16_t>(session), 7}});
            recorder.EndSession();
        }
    } catch (const TRecordsError& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return failed ? 1 : 0;
}
