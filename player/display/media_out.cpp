/*
 * Passes the engine's display and sound calls on to display_ and out_, adapting arguments on the
 * way: position -1 makes Create and Release act on the whole window, and captions turn from UTF-8
 * into UTF-16.
 */
#include "player/display/media_out.h"

#include "platform/media/video_surface.h"
#include "platform/text.h"
#include "player/display/snapshot.h"

namespace display {

bool WindowDisplaySink::Create(void* window) { return display_.Create(window, -1); }
void WindowDisplaySink::Release() { display_.Release(-1); }

bool WindowDisplaySink::Draw(const vistrel::DisplayPicture& p) {
    media::YuvPlanes planes;
    // planes holds pointers and pitches but no pixels, so the picture's memory must stay valid
    // until Render returns.
    if (!vistrel::PicturePlanes(p, planes.plane, planes.pitch)) return false;
    planes.width = p.width;
    planes.height = p.height;
    // cells is the split layout and cell the position in it; channel selects the caption, not the
    // place.
    return display_.Render(p.cells, p.channel, planes, p.cell);
}

void WindowDisplaySink::SetCaption(int channel, const std::string& caption) {
    display_.SetChannelText(channel, platform::Utf8ToU16(caption));
}

void WindowDisplaySink::SetOsd(bool on) { display_.SetOsd(on); }
void WindowDisplaySink::Repaint() { display_.Repaint(); }

bool WindowDisplaySink::Snapshot(const int32_t rect[4], uint32_t time, const std::string& path) {
    // The rectangle's order is left, top, right, bottom, with right and bottom just outside the
    // area.
    return SaveWindowSnapshot(path, display_, time, rect[0], rect[1], rect[2], rect[3]);
}

bool SoundOutSink::IsOpen() { return out_.IsOpen(); }
bool SoundOutSink::SetFormat(int sampleRate, int sampleBits) { return out_.SetFormat(sampleRate, sampleBits); }

// The engine raises its own messages from the error code.
bool SoundOutSink::Open(int& error) { return out_.Open(&error); }

bool SoundOutSink::Close() { return out_.Close(); }

// The engine has scaled the samples already.
bool SoundOutSink::Write(const uint8_t* pcm, size_t length) { return out_.WritePiece(pcm, length, false); }

int SoundOutSink::Queued() { return out_.Queued(); }
void SoundOutSink::ClearQueued() { out_.ClearQueued(); }

}  // namespace display
