// Dispatch to the run's recorder; see recorder.h. State: the installed recorder.
#include "recorder.h"

namespace {

// Borrowed, never freed here; a plain pointer with no locking around its reads and writes.
const recorder *installed = nullptr;

}  // namespace

// Only `rec` and the member are tested: a non-null recorder must carry a valid `ops` table.
retr_status record_request_sent(const recorder *rec, std::string_view head) {
  if (!rec || !rec->ops->request_sent) return ST_OK;
  return rec->ops->request_sent(rec->ctx, head);
}

retr_status record_response_head(const recorder *rec, std::string_view head) {
  if (!rec || !rec->ops->response_head) return ST_OK;
  return rec->ops->response_head(rec->ctx, head);
}

// Success is true here, not a status, so a skipped step must return true.
bool record_body_bytes(const recorder *rec, const char *data, size_t size) {
  if (!rec || !rec->ops->body_bytes) return true;
  return rec->ops->body_bytes(rec->ctx, data, size);
}

retr_status record_end(const recorder *rec, const record_summary &summary) {
  if (!rec || !rec->ops->end_record) return ST_OK;
  return rec->ops->end_record(rec->ctx, summary);
}

const recorder *run_recorder() { return installed; }

// Swaps the pointer only; a record still open in the previous recorder is not ended.
void set_run_recorder(const recorder *rec) { installed = rec; }
