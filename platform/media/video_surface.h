// Video surfaces: what the player draws its pictures through.
//
// A WindowSurface is the drawing target on one window of the program (a
// QWidget of this process): the player's threads blit pictures into cells
// of it without waiting, and the user-interface thread paints what was
// blitted, on top of the window's own painting, at its next pass. Two
// kinds of overlay do the painting:
//  - OpenGL, where Qt gives an OpenGL context on a graphics card: each
//    cell keeps a copy of its latest picture (halved 2 x 2 when the cell
//    is at most half of it), which the next paint uploads as textures and a shader converts;
//    a picture replaced before a paint is never converted at all.
//  - Software otherwise (SetAcceleratedVideo tells the choice): decoded
//    pictures are converted and scaled in one pass from the decoder's own
//    planes (PictureScaler), with no copy before, into the surface's
//    pixels; a paint copies only the cells that changed into the window's,
//    and Qt paints nothing beneath the cells that pictures cover.
#pragma once

#include <QImage>
#include <QRect>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct SwsContext;

namespace media {

// Whether pictures can be shown now: an application with at least one
// screen exists. Tests may force the answer (1 available, 0 not, -1 follow
// the system again).
bool DisplayAvailable();
void SetDisplayAvailableForTest(int state);

// What OpenGL Qt gives this program: none, a renderer that is itself
// software (Mesa's llvmpipe and the like), or a graphics card's. Answers
// only on the user-interface thread (None elsewhere) and probes once.
enum class OpenGl { None, Software, Hardware };
OpenGl OpenGlSupport();
// The renderer's name ("" without OpenGL); user-interface thread only.
std::string OpenGlRenderer();

// Which overlay windows attached from now on take: 1 the OpenGL one
// wherever there is OpenGL (even a software renderer), 0 the software
// one, -1 follow the environment again. By default the OpenGL overlay is
// taken on a graphics card's renderer only; QP_VIDEO_SOFTWARE=1 keeps the
// software overlay and QP_VIDEO_OPENGL=1 takes OpenGL on a software
// renderer too.
void SetAcceleratedVideo(int state);

// Whether window is a live QWidget of this process. Answers only on the
// user-interface thread (false elsewhere); the value is compared, never
// followed.
bool IsWidget(void* window);

// Bytes of a packed 4:2:0 picture of width x height: luma, then two chroma
// planes of ceil(width/2) x ceil(height/2).
size_t PackedPictureBytes(int width, int height);

// A 4:2:0 picture in three planes, in the order decoders hand them out
// (Y, V, U), each with its pitch in bytes. Owns nothing.
struct YuvPlanes {
    const uint8_t* plane[3] = {nullptr, nullptr, nullptr};
    int pitch[3] = {0, 0, 0};
    int width = 0, height = 0;
};

// The planes of a packed picture (PackedPictureBytes of width x height:
// Y, then V, then U, no row padding).
YuvPlanes PackedPlanes(const uint8_t* packed, int width, int height);

// Converts 4:2:0 pictures to 32-bit BGRA (QImage::Format_ARGB32 byte
// order, opaque) scaled to a target size, straight from the picture's
// planes. A target at most half the picture's width and height (a D1
// picture in a cell of the 16-way split) is converted in one pass of our
// own: 2 x 2 luma blocks averaged with the chroma sample that covers them,
// the nearest of those half-size pixels taken for each target pixel, only
// the rows that are shown touched, and no buffer but one row. Other sizes
// go through libswscale (bilinear), whose scaler is kept while the sizes
// stay. Lives on one thread at a time.
class PictureScaler {
public:
    PictureScaler() = default;
    ~PictureScaler();
    PictureScaler(const PictureScaler&) = delete;
    PictureScaler& operator=(const PictureScaler&) = delete;

    // Whether pictures of this size can be converted at all.
    static bool Accepts(int width, int height);
    // False on bad sizes or planes.
    bool ScaleInto(const YuvPlanes& picture, uint8_t* target, int targetPitch, int width, int height);

private:
    SwsContext* sws_ = nullptr;
    std::vector<uint32_t> row_;  // one converted row of the half-size picture
    std::vector<int> columns_;   // the half-size column shown at each target column
    int halfWidth_ = 0;
};

class WindowSurface {
public:
    // The surface of a window (shared by everyone drawing on it); null for
    // a null window. window is a QWidget* of this process. Called on the
    // user-interface thread it is checked at once and null is returned for
    // a value that is no widget; from other threads the check runs on the
    // user-interface thread soon after and a failed check shows as
    // Alive() false.
    static std::shared_ptr<WindowSurface> ForWindow(void* window);
    ~WindowSurface();

    void* Window() const { return window_; }
    // False once the window proved unknown or was destroyed.
    bool Alive() const;
    // Whether the OpenGL overlay shows the pictures.
    bool Accelerated() const;
    // The window's client size; false while it is not known yet.
    bool ClientSize(int& width, int& height) const;
    // Where the client area's top-left corner lies on the screen, as last
    // seen by the user-interface thread (at showing, moving and painting);
    // false while it is not known yet.
    bool ScreenOrigin(int& x, int& y) const;

    // Shows the picture in cell (client coordinates, clipped to the
    // window), with caption (premultiplied ARGB, may be null) laid over the
    // cell's bottom left, and asks for a repaint; does not wait for it. The
    // planes are read only during the call.
    bool Blit(const QRect& cell, const YuvPlanes& picture, PictureScaler& scaler, const QImage& caption = QImage());
    // Copies an image (scaled when its size differs) into cell; software
    // overlay only.
    bool Blit(const QRect& cell, const QImage& image);
    // Drops everything blitted (the window's own painting shows again)
    // and asks for a repaint.
    void Erase();
    // Drops the picture of one cell.
    void Erase(const QRect& cell);
    // Asks for a repaint now; waits for it when called on the
    // user-interface thread.
    void Update();
    // What the surface shows: the blitted pictures over black, at client
    // size (the OpenGL overlay's pictures converted in software). Null
    // image when the size is not known.
    QImage Contents() const;
    // Repaints painted so far (for tests).
    int Paints() const;

    struct Shared;

private:
    explicit WindowSurface(void* window);
    void RequestPaint();

    void* window_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace media
