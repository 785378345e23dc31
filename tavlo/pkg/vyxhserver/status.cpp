/*
 * Copies a status record into a JSON object key by key; the token is a constant, as the record has
 * no field for it.
 */
#include "tavlo/pkg/vyxhserver/status.h"

namespace tavlo::vyxhserver {

base::OrderedJson ToJson(const Status& s) {
  base::OrderedJson out = base::OrderedJson::object();
  out["running"] = s.running;
  out["addr"] = s.addr;
  out["dataDir"] = s.data_dir;
  out["token"] = "";
  out["pid"] = s.pid;
  out["lastError"] = s.last_error;
  out["logPath"] = s.log_path;
  return out;
}

}  // namespace tavlo::vyxhserver
