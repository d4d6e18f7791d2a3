// This bundle is tltusbv3.
#include "build.h"
#include "ifdhandler.h"

const tl::usbreader::DriverBuild& tl::usbreader::ThisBuild() { return kBuildV3; }
