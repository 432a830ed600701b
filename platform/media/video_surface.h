// Video surfaces: what the player draws its pictures through.
//
// A WindowSurface is the drawing target on one window of the program (a
// QWidget of this process): the player's threads blit pictures into cells
// of it without waiting, and the user-interface thread paints what was
// blitted, on top of the window's own painting, at its next pass. A
// PictureSurface is an off-screen YV12 picture that is converted to RGB
// and scaled by libswscale when it is blitted.
#pragma once

#include <QImage>
#include <QRect>

#include <cstdint>
#include <memory>
#include <vector>

struct SwsContext;

namespace media {

// Whether pictures can be shown now: an application with at least one
// screen exists. Tests may force the answer (1 available, 0 not, -1 follow
// the system again).
bool DisplayAvailable();
void SetDisplayAvailableForTest(int state);

// Whether window is a live QWidget of this process. Answers only on the
// user-interface thread (false elsewhere); the value is compared, never
// followed.
bool IsWidget(void* window);

// Bytes of a packed 4:2:0 picture of width x height: luma, then two chroma
// planes of ceil(width/2) x ceil(height/2).
size_t PackedPictureBytes(int width, int height);

// An off-screen picture in YV12 layout (Y, then V, then U), rows padded to
// a pitch. Lives on one thread at a time.
class PictureSurface {
public:
    // Empty (Valid() false) for sizes that are not positive or too large.
    PictureSurface(int width, int height);
    ~PictureSurface();
    PictureSurface(const PictureSurface&) = delete;
    PictureSurface& operator=(const PictureSurface&) = delete;

    bool Valid() const { return !data_.empty(); }
    int Width() const { return width_; }
    int Height() const { return height_; }
    // Plane 0 luma, 1 V, 2 U; pitch in bytes.
    uint8_t* Plane(int plane);
    int Pitch(int plane) const { return plane == 0 ? pitch_ : pitch_ / 2; }

    // Copies a packed picture (PackedPictureBytes of this size) into the
    // planes; a null picture gives all-zero planes.
    void Load(const uint8_t* packed);
    // Converts to 32-bit BGRA (QImage::Format_ARGB32 byte order, opaque)
    // scaled to width x height into target. False on bad sizes.
    bool ScaleInto(uint8_t* target, int targetPitch, int width, int height);

private:
    int width_ = 0, height_ = 0, pitch_ = 0;
    std::vector<uint8_t> data_;
    SwsContext* sws_ = nullptr;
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
    // The window's client size; false while it is not known yet.
    bool ClientSize(int& width, int& height) const;

    // Scales the picture into cell (client coordinates, clipped to the
    // window) and asks for a repaint; does not wait for it.
    bool Blit(const QRect& cell, PictureSurface& picture);
    // Copies an image (scaled when its size differs) into cell.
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
    // size. Null image when the size is not known.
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
