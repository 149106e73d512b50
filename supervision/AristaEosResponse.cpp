// The answers of this appliance type: not read yet, so they yield no clocks.
#include "supervision/ResponseParsers.h"

#include "supervision/SupervisionResponse.h"

namespace qv2::supervision {

void parseAristaEosResponse(SupervisionResponse&) {}

} // namespace qv2::supervision
