// The organisation queries of Client: their "data" is handed back in generic JSON form.

#include "usercenter/api_paths.h"
#include "usercenter/client.h"

namespace usercenter {
namespace {

// The caller names Data, and Reply is deduced. By the time this body runs, call has finished and
// filled `reply`, which is bound by reference. On an error the reply's Data is left behind;
// otherwise it is moved out, which suits the callers because each passes a local it does not read
// again.
template <typename Data, typename Reply>
base::Result<Data> takeData(base::Error err, Reply& reply) {
  if (err) return err;
  return std::move(reply.Data);
}

}  // namespace

base::Result<JsonObject> Client::GetSectionsTree(int64_t id) const {
  MapResp reply;
  return takeData<JsonObject>(call(api_path::kSectionsTree, {{"id", std::to_string(id)}}, reply),
                              reply);
}

base::Result<JsonObject> Client::SectionUsers(int64_t id) const {
  MapResp reply;
  return takeData<JsonObject>(call(api_path::kSectionUsers, {{"id", std::to_string(id)}}, reply),
                              reply);
}

// GetJobs and UserJobs use the same API path; the parameter name tells the two queries apart, "id"
// here and "userid" there.
base::Result<std::vector<JsonObject>> Client::GetJobs(int64_t id) const {
  ListResp reply;
  return takeData<std::vector<JsonObject>>(
      call(api_path::kJob, {{"id", std::to_string(id)}}, reply), reply);
}

base::Result<std::vector<JsonObject>> Client::UserJobs(int64_t user_id) const {
  ListResp reply;
  return takeData<std::vector<JsonObject>>(
      call(api_path::kJob, {{"userid", std::to_string(user_id)}}, reply), reply);
}

base::Result<std::vector<JsonObject>> Client::Ops() const {
  ListResp reply;
  return takeData<std::vector<JsonObject>>(call(api_path::kOps, {}, reply), reply);
}

base::Result<std::vector<JsonObject>> Client::Teams() const {
  ListResp reply;
  return takeData<std::vector<JsonObject>>(call(api_path::kTeams, {}, reply), reply);
}

}  // namespace usercenter
