/*
 * Keeps one-time marks in the registry; MultiInst::Init must run first, because the constructor
 * takes the key once.
 */
#include "common/env/mark_flag.h"

#include "common/env/multi_inst.h"

MarkFlag::MarkFlag(std::u16string_view name)
    : name_(name), key_(MultiInst::GetInstance().GetComponentKey(kComponentOther) + u"\\Mark") {}

bool MarkFlag::Get() const { return base::RegReadQword(root_, key_, name_, 0) != 0; }

bool MarkFlag::Set() const { return base::RegWriteQword(root_, key_, name_, 1); }
