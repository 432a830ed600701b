/*
 * Ties the recording pair to the source facade. Codes the pair reports go out through Raise, and
 * its zero-on-success open becomes a bool. Extraction runs on a second pair object that reopens
 * the same paths, so it does not move the read position of the playing one.
 */
#include "player/vistrel/pair_record.h"

namespace vistrel {

namespace {

// The pair's paths, opened again by the extraction thread.
class PairExtract final : public ExtractRecord {
public:
    PairExtract(std::string dvr, std::string inx) : dvr_(std::move(dvr)), inx_(std::move(inx)) {}
    // An empty .dvr path fails before the pair is touched.
    bool Open() override { return !dvr_.empty() && pair_.Open(dvr_, inx_) == 0; }
    int Extract(uint64_t start, uint64_t end, const player::ExtractSink& sink) override {
        return pair_.Extract(start, end, sink);
    }
    void Stop() override { pair_.StopExtract(); }
    void Close() override { pair_.Close(); }

private:
    player::RecorderFileSrc pair_;
    std::string dvr_, inx_;
};

} // namespace

PairRecord::PairRecord(MessageFn raise) : SourceRecord(std::move(raise)) {
    pair_.SetMessageSink([this](int code) { Raise(code); });
}

bool PairRecord::Open(const std::string& dvrPath, const std::string& inxPath) {
    return pair_.Open(dvrPath, inxPath) == 0;
}

std::unique_ptr<ExtractRecord> PairRecord::ExtractCopy() {
    return std::make_unique<PairExtract>(pair_.DvrPath(), pair_.InxPath());
}

} // namespace vistrel
