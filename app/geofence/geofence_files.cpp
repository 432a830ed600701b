/*
 * Stores one fence per group as GeoJSON text and decides from such text whether a position lies
 * inside. ReadFenceLine and WriteFence handle raw text only and do not check that it is a fence.
 * ParseFence turns text into polygons, descending from the document through features and
 * geometries to single rings, and one bad part rejects the whole fence. Inside works on the parsed
 * result and touches no file, and nothing is remembered between calls.
 */
#include "app/geofence/geofence_files.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "platform/file_io.h"
#include "platform/fs.h"
#include "platform/kernel.h"

namespace qpgeofence {
namespace {

// A ring needs at least three points. InRing relies on this, since it starts from size() - 1,
// which would wrap round on an empty ring.
bool ReadRing(const QJsonValue& v, Ring& ring) {
    if (!v.isArray()) return false;
    for (const QJsonValue& p : v.toArray()) {
        const QJsonArray a = p.toArray();
        if (a.size() < 2 || !a.at(0).isDouble() || !a.at(1).isDouble()) return false;
        // Longitude comes first in the text and in Point: [13.4, 52.5] gives lng 13.4 and lat
        // 52.5.
        ring.push_back({a.at(0).toDouble(), a.at(1).toDouble()});
    }
    return ring.size() >= 3;
}

// The first ring is the outer one and the rest are holes. The polygon is added only after all its
// rings were read, so out never receives half a polygon.
bool ReadPolygon(const QJsonValue& rings, Fence& out) {
    const QJsonArray list = rings.toArray();
    if (list.isEmpty()) return false;
    Polygon p;
    if (!ReadRing(list.at(0), p.outer)) return false;
    for (int i = 1; i < list.size(); ++i) {
        Ring hole;
        if (!ReadRing(list.at(i), hole)) return false;
        p.holes.push_back(std::move(hole));
    }
    out.polygons.push_back(std::move(p));
    return true;
}

bool ReadGeometry(const QJsonObject& g, Fence& out) {
    const QString type = g.value("type").toString();
    if (type == "Polygon") return ReadPolygon(g.value("coordinates"), out);
    if (type == "MultiPolygon") {
        for (const QJsonValue& rings : g.value("coordinates").toArray())
            if (!ReadPolygon(rings, out)) return false;
        return true;
    }
    // Any other type, such as Point or LineString, fails the whole fence instead of being skipped.
    return false;
}

bool ReadObject(const QJsonObject& o, Fence& out) {
    const QString type = o.value("type").toString();
    if (type == "FeatureCollection") {
        for (const QJsonValue& f : o.value("features").toArray())
            if (!ReadObject(f.toObject(), out)) return false;
        return true;
    }
    if (type == "Feature") return ReadGeometry(o.value("geometry").toObject(), out);
    return ReadGeometry(o, out);
}

// Even-odd rule on the plane of longitude and latitude.
bool InRing(const Ring& r, double lat, double lng) {
    bool in = false;
    // j trails i and starts at the last point, so the closing edge is tested whether or not the
    // ring repeats its first point.
    for (size_t i = 0, j = r.size() - 1; i < r.size(); j = i++) {
        const Point& a = r[i];
        const Point& b = r[j];
        // The first test passes only for edges that cross the latitude, which also rules out a
        // division by zero on level edges. In a square from 0 to 10, the point 5, 5 has one
        // crossing to its right and is inside; longitude 15 has none and is outside.
        if ((a.lat > lat) != (b.lat > lat) && lng < (b.lng - a.lng) * (lat - a.lat) / (b.lat - a.lat) + a.lng)
            in = !in;
    }
    return in;
}

}  // namespace

std::string FenceFolder() { return platform::ProgramFolder() + "/utilities/dep/geofence"; }

std::string GeofenceFile(const std::string& group) {
    return FenceFolder() + "/" + platform::SafeFileComponent(group) + ".json";
}

std::optional<std::string> ReadFenceLine(const std::string& group) {
    std::ifstream in(GeofenceFile(group), std::ios::binary);
    if (!in) return std::nullopt;
    std::string line;
    std::getline(in, line);
    // An empty file sets only the end and fail bits, so it gives an empty line, not nullopt.
    if (in.bad()) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxFenceLine) line.resize(kMaxFenceLine);
    return line;
}

bool WriteFence(const std::string& group, const std::string& text) {
    const std::string path = GeofenceFile(group);
    // Deleting a fence that does not exist counts as success.
    if (text.empty()) return std::remove(path.c_str()) == 0 || !platform::FileExists(std::string_view(path));
    // The process id keeps two running programs from writing the same temporary file.
    const std::string tmp = path + ".tmp" + std::to_string(::getpid());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = platform::WriteAll(fd, text.data(), text.size());
    // fsync and close stand left of && so that they run even after a failed write. Syncing before
    // the rename keeps the new name from pointing to unwritten content.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
    ::unlink(tmp.c_str());
    return false;
}

bool ParseFence(const std::string& text, Fence& out) {
    out = {};
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return false;
    if (!ReadObject(doc.object(), out)) {
        out = {};
        return false;
    }
    // An empty FeatureCollection reads without error but has no polygon, so it is refused here.
    return !out.polygons.empty();
}

bool Inside(const Fence& fence, double lat, double lng) {
    for (const Polygon& p : fence.polygons) {
        if (!InRing(p.outer, lat, lng)) continue;
        bool inHole = false;
        for (const Ring& h : p.holes) inHole = inHole || InRing(h, lat, lng);
        // A point in a hole of one polygon can still be inside another, so the loop goes on until
        // a polygon accepts it.
        if (!inHole) return true;
    }
    return false;
}

}  // namespace qpgeofence
