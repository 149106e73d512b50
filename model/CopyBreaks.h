// A long copy of the model's object lists may be taken in slices, the data lock given back
// between them, so that a reader of thousands of objects does not hold up the capture and
// the other requests for the whole copy. The copier calls between() before each element;
// whoever passed it decides where a slice ends and whether the lists still hold what they
// held when the copy began.
#pragma once

namespace qv2::model {

class CopyBreaks {
public:
    virtual ~CopyBreaks() = default;
    // Before an element of a list, data lock held (held again when it was given back).
    // False: stop copying; what was copied is void.
    virtual bool between() = 0;
};

} // namespace qv2::model
