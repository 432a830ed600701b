/*
 * Builds the strings handed to the map page: its address, the texts of one marker and the state
 * words. The tile setting is added in a separate step, so the plain address can still be compared
 * with MapPageAddress(1).
 */
#include "app/map/map_pages.h"

#include <QUrl>

#include <cstring>

#include "appcore/app_config.h"
#include "app/library_table.h"
#include "appcore/text_helpers.h"
#include "platform/kernel.h"
#include "platform/text.h"

std::u16string MapPageAddress(int mapType) {
    if (mapType == 1) return platform::Utf8ToU16(platform::ProgramFolder()) + u"/utilities/dep/yandex.html";
    return g_AppConfig.MapPageUrl;
}

std::u16string LocalMapAddress(const std::u16string& address) {
    const std::u16string tiles = g_AppConfig.MapTileUrl;
    // An address that already carries the query no longer equals the local page's, so a second
    // call leaves it as it is.
    if (tiles.empty() || address != MapPageAddress(1)) return address;
    // The page reads the address from its query; braces and the like are
    // percent-encoded, the page takes only http(s) addresses.
    const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdU16String(tiles)));
    return address + u"?tiles=" + encoded.toStdU16String();
}

bool MarkerTexts(const fleet::CarStatus& car, const char16_t* status, std::vector<std::u16string>& out) {
    // Emptied first, so a false return leaves no texts of an earlier car.
    out.clear();
    if (!car.hasFix) return false;
    const std::string name = car.CarId();
    if (name.empty()) return false;
    // The order matters beyond the page call: the marker code reads [1] as the MAC and compares
    // [2] with the selected car.
    out = {status,
           platform::Utf8ToU16(MacText(car.Mac())),
           platform::Utf8ToU16(name),
           platform::Utf8ToU16(car.latitudeText),
           platform::Utf8ToU16(car.longitudeText),
           platform::Utf8ToU16(car.Model())};
    return true;
}

const char16_t* MarkerStateWord(int state) {
    switch (state) {
        case 1: return u"online";
        case 2: return u"connect";
        case 3: return u"warning";
        default: return u"offline";
    }
}

int PlayerEngineState() {
    // -1 is not one of the idle states 0 and 5, so the main page takes no car markers while the
    // entry is unbound.
    return LibraryEntryTable::zTellStatusType ? LibraryEntryTable::zTellStatusType() : -1;
}
