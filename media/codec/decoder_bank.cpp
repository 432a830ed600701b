/*
 * Opens, flushes and closes a fixed set of decoders and hands them out by channel while an index
 * object exists. The index doubles as the ready flag: Initialise builds it once every decoder is
 * open, Release drops it, and one mutex guards both it and each check of it.
 */
#include "media/codec/decoder_bank.h"

namespace codec {

bool DecoderBank::Initialise() {
    std::lock_guard<std::mutex> l(m_);
    if (index_) return true;
    for (int k = 0; k < kDecoders; ++k) {
        // Decoders opened before a failure return true at once on the next attempt, because Open
        // accepts an open decoder.
        if (k == failAt_ || !decoders_[k].Open()) return false;
    }
    auto index = std::make_unique<DecoderList>();
    for (int k = 0; k < kDecoders; ++k) index->Decoders[k] = &decoders_[k];
    index->ReadyCount = 1;
    index->Work[0] = index->Work[1] = 0;
    index_ = std::move(index);
    return true;
}

void DecoderBank::Release() {
    std::lock_guard<std::mutex> l(m_);
    index_.reset();
    for (auto& d : decoders_) d.Close();
}

void DecoderBank::Flush() {
    std::lock_guard<std::mutex> l(m_);
    for (auto& d : decoders_) d.Flush();
}

bool DecoderBank::Ready() {
    std::lock_guard<std::mutex> l(m_);
    return index_ && index_->ReadyCount > 0;
}

CH264Dec* DecoderBank::Decoder(int channel) {
    std::lock_guard<std::mutex> l(m_);
    if (!index_ || index_->ReadyCount <= 0 || channel < 0 || channel >= kDecoders) return nullptr;
    // The lock ends here and does not cover use of the decoder; a Release during a decode would
    // free its context.
    return &decoders_[channel];
}

int DecoderBank::Parse(const uint8_t* gop, size_t length, int selectedTrack, bool copyAudio,
                       player::GopInfo& info) {
    {
        std::lock_guard<std::mutex> l(m_);
        if (!index_ || index_->ReadyCount <= 0) return -1;
    }
    return player::ParseGop(gop, length, selectedTrack, copyAudio, info);
}

}  // namespace codec
