/*
 * Turns what the display shows into a JPEG in three steps. SaveWindowSnapshot fetches the window's
 * picture and its place on the screen, ScreenPart cuts or pads it to the wanted rectangle, and
 * SaveSnapshot stamps, scales and writes it. When the window's place is unknown the cutting is
 * skipped and the whole picture is scaled instead.
 */
#include "player/display/snapshot.h"

#include <QFont>
#include <QImageWriter>
#include <QPainter>
#include <QSaveFile>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "player/display/video_display.h"

namespace display {

bool FindJpegEncoder() { return QImageWriter::supportedImageFormats().contains("jpeg"); }

std::string SnapshotStamp(uint32_t time) {
    const time_t t = time_t(time);
    std::tm tm{};
    // A time that cannot be broken down gives an empty stamp.
    if (gmtime_r(&t, &tm) == nullptr) return {};
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

bool SaveSnapshot(const std::string& path, const QImage& source, int width, int height, uint32_t time) {
    if (path.empty() || source.isNull() || !FindJpegEncoder()) return false;
    QImage picture = source.convertToFormat(QImage::Format_RGB32);
    // The painter lives in this block so that it has ended before picture is replaced by its
    // scaled copy. Stamping comes first, so the text shrinks or grows with the picture.
    if (time != 0) {
        QPainter p(&picture);
        QFont font(QStringLiteral("Arial"));
        font.setPixelSize(30);
        font.setWeight(QFont::Thin);
        p.setFont(font);
        p.setPen(Qt::white);
        const QString stamp = QString::fromStdString(SnapshotStamp(time));
        // White on an opaque black box.
        const QRect box(0, 0, p.fontMetrics().horizontalAdvance(stamp), p.fontMetrics().height());
        p.fillRect(box, Qt::black);
        p.drawText(box, Qt::AlignLeft | Qt::AlignTop, stamp);
    }
    if (width > 0 && height > 0 && (width != picture.width() || height != picture.height()))
        picture = picture.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);

    // Written aside and moved into place only when complete.
    QSaveFile file(QString::fromUtf8(path.data(), qsizetype(path.size())));
    if (!file.open(QIODevice::WriteOnly)) return false;
    QImageWriter writer(&file, "jpeg");
    writer.setQuality(std::clamp(kSnapshotQuality, 0, 100));
    if (!writer.write(picture)) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

QImage ScreenPart(const QImage& shown, QPoint origin, const QRect& wanted) {
    const QRect window(origin, shown.size());
    // Inside the window (the whole video area or one cell): that part 1:1.
    if (window.contains(wanted)) return shown.copy(wanted.translated(-origin));
    // Larger (the whole screen): the window at its place, black around it.
    QImage out(wanted.size(), QImage::Format_RGB32);
    out.fill(Qt::black);
    QPainter p(&out);
    // With the window at (100, 50) and a wanted rectangle starting at (0, 0), the picture lands at
    // (100, 50).
    p.drawImage(origin - wanted.topLeft(), shown);
    p.end();
    return out;
}

bool SaveWindowSnapshot(const std::string& path, const VideoDisplay& display, uint32_t time, int left, int top,
                        int right, int bottom) {
    const QImage shown = display.Contents();
    if (shown.isNull()) return false;
    // QRect counts both corner points as inside, hence the -1: left 0 and right 1920 give a width
    // of 1920.
    const QRect wanted(QPoint(left, top), QPoint(right - 1, bottom - 1));
    int x = 0, y = 0;
    if (wanted.isEmpty() || !display.ScreenOrigin(x, y))
        return SaveSnapshot(path, shown, right - left, bottom - top, time);
    // The part already has the wanted size, so 0 x 0 turns scaling off.
    return SaveSnapshot(path, ScreenPart(shown, QPoint(x, y), wanted), 0, 0, time);
}

}  // namespace display
