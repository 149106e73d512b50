// The answer parser of each appliance type. Each reads the interface's answers in
// `response.data` and fills the response's clocks and port configurations; a part of the
// answer that does not have the expected shape only leaves its field unset.
#pragma once

namespace qv2::supervision {

struct SupervisionResponse;

void parseAristaEosResponse(SupervisionResponse& response);       // types 0 and 1
void parseCiscoNexusResponse(SupervisionResponse& response);      // types 2 and 3
void parseLuminexGen2Response(SupervisionResponse& response);     // type 4
void parseZelmarKorvexResponse(SupervisionResponse& response);    // type 5
void parseZelmarVeloBrixResponse(SupervisionResponse& response);  // type 6
void parseCiscoCatalystResponse(SupervisionResponse& response);   // type 7

} // namespace qv2::supervision
