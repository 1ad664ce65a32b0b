#include "framework/unknown_imp.h"

namespace qkdk {
namespace qkcom {

volatile LONG CUnknownImp::s_liveObjects = 0;

}  // namespace qkcom
}  // namespace qkdk
