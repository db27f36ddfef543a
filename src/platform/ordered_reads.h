// Reads many named things (files of a tree, answers of an API) with a bounded number of
// reads in flight, while the caller sees them one by one in the order it listed them,
// exactly as a loop of single reads would: the same bytes, and the same first failure.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace ozt {

// One read; runs on a worker thread with a context that is cancelled once delivery stops.
using OrderedReader = std::function<Result<std::string>(Context& ctx, const std::string& name)>;
// Receives each name with its read's result, in list order, on the calling thread. A failed
// Status stops the whole read and is what ReadInOrder returns.
using OrderedReceiver = std::function<Status(const std::string& name, Result<std::string> bytes)>;

struct OrderedReadOptions {
  int Parallelism = 8;  // reads in flight at most (1: one after the other)
  int Window = 0;       // how far reads may run ahead of delivery; 0: 4 x Parallelism
};

// Calls `read` for every name and hands each result to `receive` in the order of `names`.
// Reads of later names that are under way when delivery stops are cancelled and their
// results dropped, so what the receiver saw, and the Status returned, match a sequential
// loop that stops at the first failure. Memory stays bounded by the window, whatever the
// number of names.
Status ReadInOrder(Context& ctx, const std::vector<std::string>& names, const OrderedReader& read,
                   const OrderedReceiver& receive, const OrderedReadOptions& options = {});

}  // namespace ozt
