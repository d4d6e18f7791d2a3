// This bundle is tltusbv2.
#include "build.h"
#include "ifdhandler.h"

const tl::usbreader::DriverBuild& tl::usbreader::ThisBuild() { return kBuildV2; }
