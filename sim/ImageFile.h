// The file that keeps the instrument's image between runs: read with care, replaced atomically.
#pragma once

#include "sim/Simulator.h"

#include <optional>
#include <string>

namespace trelvo::sim {

// Far more than any image needs: the text of an image with every row listed is about 43 KiB.
constexpr long MaxImageFileBytes = 1 << 20;

class TImageFile {
public:
    // Fixes where the image lives, once: a symbolic link is followed to its target, which is then
    // read and replaced, so the link stays. False, with error saying why, when the path is unusable.
    bool Resolve(const std::string& path, std::string& error);

    const std::string& Path() const { return Resolved; }
    // Whether the file was there when the path was resolved.
    bool Existed() const { return Found; }

    // Reads the image: only a regular file of at most MaxImageFileBytes is read, without waiting
    // on anything, and its text must be complete and well-formed.
    std::optional<TImage> Load(std::string& error) const;

    // Replaces the file by one that holds image: a new file of a name no one else uses, in the same
    // folder, readable by no one but its owner from the start, written and flushed, given the old
    // file's mode and (where permitted) owner, then
    // renamed over it; the folder is flushed too. On failure the file is as it was and no
    // temporary file is left.
    bool Save(const TImage& image, std::string& error) const;

private:
    std::string Resolved;
    bool Found = false;
};

}  // namespace trelvo::sim
