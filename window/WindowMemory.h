// What the window remembers from one run to the next, in the user's configuration folder.
#pragma once

#include <QString>

// $XDG_CONFIG_HOME/trelvo/trelvo.conf, else ~/.config/trelvo/trelvo.conf.
QString WindowMemoryFile();
