// What the window remembers from one run to the next, in the user's configuration folder.
#pragma once

#include "service/RecordStore.h"

#include <QString>

// $XDG_CONFIG_HOME/trelvo/trelvo.conf, else ~/.config/trelvo/trelvo.conf.
QString WindowMemoryFile();

// Where the window keeps its service records: TRELVO_RECORDS when set, else the "records" setting of the
// window's memory, else the default file. Throws TRecordsError for a text that names no location.
TRecordsLocation WindowRecordsLocation();
