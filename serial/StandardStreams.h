// The three standard descriptors, made to exist before a program opens anything.
#pragma once

// Puts /dev/null in place of each of descriptors 0, 1 and 2 that is closed, so that no device or file the
// program opens later takes one of those numbers (a device opened as descriptor 1 would receive whatever
// the program prints). The stand-ins are opened for reading only: a write to a closed standard output or
// error still fails (EBADF), so output that nobody receives is seen as lost instead of silently dropped.
// Call it first thing in main, before any other file is opened.
void OpenMissingStandardStreams();
