// CBPort: the port list. "COM1" to "COM4" first, then the serial devices present, refreshed each time
// the list drops down; the technician may also type a device path.
#pragma once

#include "serial/SerialDevices.h"

#include <QComboBox>

#include <vector>

class TPortList : public QComboBox {
    Q_OBJECT

public:
    explicit TPortList(QWidget* parent = nullptr);

    // The four aliases, then one item per device: its short name in the list, with its stable by-id
    // name beside it in the drop-down. A device chosen before stays chosen while it is listed; a typed
    // path stays as typed.
    void ShowDevices(const std::vector<TSerialDevice>& devices);
    void showPopup() override;

signals:
    void DroppingDown();
};
