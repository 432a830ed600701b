// The MOV outputs as the export pipeline drives them: channels opened by the
// plan, every accepted GOP, a new movie when a channel's frame size changes,
// and the finish of every channel.
#pragma once

#include <memory>

#include "exportlib/extract_session.h"
#include "exportlib/mov/mov_writer.h"

namespace exportlib::mov {

class MovExportOutput : public exportlib::MovOutput {
public:
    MovExportOutput();
    ~MovExportOutput() override;

    // The first channel opened for a plan starts a new export.
    bool OpenChannel(ExtractParam& plan, int channel) override;
    // A channel whose frames in this GOP have another size than the plan's
    // is finished and continues in a movie named after this GOP; then the
    // GOP goes to every open channel.
    void WriteGop(ExtractParam& plan, const uint8_t* gop, int length, const player::GopInfo& info) override;
    // Finishes every open channel of the plan; false when one failed.
    bool FinishAll(ExtractParam& plan) override;

    MovWriter& Writer() { return writer_; }

private:
    ExtractParam none_{};
    MovWriter writer_;
    bool started_ = false;
};

}  // namespace exportlib::mov
