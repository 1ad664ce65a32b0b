#include "framework/unknown_imp.h"

namespace qkdk {
namespace qkcom {

std::atomic<LONG> CUnknownImp::s_liveObjects{0};

}  // namespace qkcom
}  // namespace qkdk
