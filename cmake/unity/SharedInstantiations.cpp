// The one translation unit that compiles the instantiations SharedInstantiations.h declares extern in the unity
// batches of the test trees (see cmake/FastBuild.cmake).
#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/format.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/throw_exception.hpp>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#define STOW_INSTANTIATE template
#include "SharedInstantiations.h"
