// "Records...": an instrument's service history from the records: its sessions, the records of the session
// chosen, its calibration tables as found beside as left with the changed rows marked, and its certificate.
#pragma once

#include "service/RecordStore.h"

#include <QDialog>

#include <optional>
#include <vector>

class QComboBox;
class QFileDialog;
class QLabel;
class QPushButton;
class QTableWidget;

class TRecordsView : public QDialog {
    Q_OBJECT

public:
    explicit TRecordsView(QWidget* parent);

    // Reads the sessions of the instrument with `serialNo` (every session without one) from `location` and
    // shows the newest. Throws TRecordsError when the records cannot be read.
    void ShowInstrument(const TRecordsLocation& location, std::optional<int> serialNo);

    // For the tests as for the technician.
    QLabel* Heading = nullptr;
    QTableWidget* SessionGrid = nullptr;  // one row a session, newest first
    QTableWidget* RecordGrid = nullptr;   // the chosen session's records
    QComboBox* TableChoice = nullptr;     // the tables the session read or wrote
    QTableWidget* TableGrid = nullptr;    // as found beside as left
    QPushButton* CertificateButton = nullptr;
    QFileDialog* SaveDialog = nullptr;

private:
    void ShowSession(int row);
    void ShowTable(int index);
    void SaveCertificate();

    std::vector<TSessionRecords> Sessions;  // newest first, as the grid lists them
};
