// Snapshots of the video area: composed from the pictures the player drew
// (not a grab of the screen, which would show whatever covers the player),
// stamped with the picture's time and saved as JPEG.
#pragma once

#include <QImage>

#include <cstdint>
#include <string>

namespace display {

class VideoDisplay;

constexpr int kSnapshotQuality = 100;

// Whether a JPEG writer exists.
bool JpegWriterAvailable();
// The stamp of a time: "YYYY-MM-DD hh:mm:ss" in UTC.
std::string SnapshotStamp(uint32_t time);
// Writes source scaled to width x height (its own size when either is not
// positive) to path (UTF-8) as JPEG, with the stamp drawn at the top-left
// corner when time is not 0. False, and no file left, when it cannot be
// encoded or written.
bool SaveSnapshot(const std::string& path, const QImage& source, int width, int height, uint32_t time);
// The snapshot of what display shows on its window; the rectangle the
// program handed over (left, top, right, bottom) gives the output size.
bool SaveWindowSnapshot(const std::string& path, const VideoDisplay& display, uint32_t time, int left, int top,
                        int right, int bottom);

}  // namespace display
