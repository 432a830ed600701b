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
bool FindJpegEncoder();
// The stamp of a time: "YYYY-MM-DD hh:mm:ss" in UTC.
std::string SnapshotStamp(uint32_t time);
// Writes source scaled to width x height (its own size when either is not
// positive) to path (UTF-8) as JPEG, with the stamp drawn at the top-left
// corner when time is not 0. False, and no file left, when it cannot be
// encoded or written.
bool SaveSnapshot(const std::string& path, const QImage& source, int width, int height, uint32_t time);
// The part of the screen rectangle wanted that a window at origin (screen
// coordinates) showing shown covers: a rectangle inside the window (the
// video area, one cell) is cut out as it is shown; a larger one (the
// screen) gets the window at its place on black.
QImage ScreenPart(const QImage& shown, QPoint origin, const QRect& wanted);
// The snapshot of what display shows on its window, for the screen
// rectangle (left, top, right, bottom) the program handed over; while the
// window's place on the screen is not known yet, the whole window scaled
// to the rectangle's size.
bool SaveWindowSnapshot(const std::string& path, const VideoDisplay& display, uint32_t time, int left, int top,
                        int right, int bottom);

}  // namespace display
