// Geofence files and the inside/outside test.
//
// One fence per group, in <program folder>/utilities/dep/geofence/<group>.json,
// the group name reduced to one safe file-name component (group names are
// operator input). The content is the map page's text, one line of GeoJSON:
// a FeatureCollection (or a single Feature or geometry) of Polygon and
// MultiPolygon geometries, coordinates [longitude, latitude]. The program
// stores the page's text unchanged and decides inside/outside from the same
// text itself: a point is inside when it lies in some polygon's outer ring
// and in none of its holes.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qpgeofence {

constexpr size_t kMaxFenceLine = 10239;

struct Point {
    double lng = 0, lat = 0;
};
using Ring = std::vector<Point>;
struct Polygon {
    Ring outer;
    std::vector<Ring> holes;
};
struct Fence {
    std::vector<Polygon> polygons;
};

// The folder and the file of a group's fence.
std::string FenceFolder();
std::string GeofenceFile(const std::string& group);

// The first line of the group's file, at most kMaxFenceLine characters;
// nothing when the file cannot be read.
std::optional<std::string> ReadFenceLine(const std::string& group);
// Writes the text as the group's fence (a temporary file in the folder
// renamed over the old one); an empty text deletes the file. The folder is
// not created. False when nothing could be written.
bool WriteFence(const std::string& group, const std::string& text);

// Reads the polygons of a fence text; false when it is not GeoJSON of
// polygons (a fence without any polygon is false too).
bool ParseFence(const std::string& text, Fence& out);
bool Inside(const Fence& fence, double lat, double lng);

}  // namespace qpgeofence
