// pmc's printout read back: per data set (the word after "RESPONSE MANAGEMENT"), its field
// lines as name and value.
#pragma once

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace qv2::test {

using PmcAnswers = std::map<std::string, std::map<std::string, std::string>>;

inline PmcAnswers parsePmc(const std::string& text)
{
    PmcAnswers answers;
    std::istringstream in(text);
    std::string line, current;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;)
            w.push_back(word);
        if (w.size() >= 6 && w[3] == "RESPONSE" && w[4] == "MANAGEMENT") {
            current = w[5];
        } else if (line.rfind("\t\t", 0) == 0 && !current.empty() && !w.empty()) {
            std::string value;
            for (std::size_t i = 1; i < w.size(); ++i)
                value += (i > 1 ? " " : "") + w[i];
            answers[current][w[0]] = value;
        }
    }
    return answers;
}

} // namespace qv2::test
