// The exported functions of the clip export library Cadrillo, for the
// program that binds it with dlopen.
#pragma once

#include "exportlib/extract_param.h"
#include "media/gop_parser.h"

extern "C" {
using zExtractInfoFn = int (*)(char* version, char* buildTime, char* buildDate);
using zExtractPreFn = bool (*)(exportlib::ExtractParam plan);
// kind 1: one GOP with its bytes and parse; 0 written, 1 ignored.
using zExtractWriteFn = int (*)(int kind, const void* gop, int length, const player::GopInfo* info);
// True when every output was written completely and renamed to its name.
using zExtractFinFn = bool (*)();
using zIsExtractOpenedFn = bool (*)();
}
