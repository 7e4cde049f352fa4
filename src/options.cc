// The settings record and the driver's process-wide values; see options.h. Data only.
#include "options.h"

options opt;

const char *program_name = "pelmo";
const char *exec_name = "pelmo";
std::string program_argstring;
FILE *output_stream = nullptr;
bool output_stream_regular = false;
int64_t total_downloaded_bytes = 0;
double total_download_time = 0;
int numurls = 0;
