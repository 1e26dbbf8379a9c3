"""The job folder's file names for the tests' Python stand-ins.

They are read from base/job_folder.h, the one place that names them, found
beside this file's real path (a stand-in copied elsewhere imports this file
through a link to it).
"""
import os
import re

_HEADER = os.path.join(os.path.dirname(os.path.realpath(__file__)), os.pardir, "include", "base", "job_folder.h")

with open(_HEADER, encoding="utf-8") as _header:
    _NAMES = dict(re.findall(r'inline constexpr std::string_view (k\w+) = "([^"]*)";', _header.read()))

TASK_FILE = _NAMES["kTaskFile"]
STATUS_FILE = _NAMES["kStatusFile"]
CONTROL_FILE = _NAMES["kControlFile"]
STDOUT_LOG = _NAMES["kStdoutLog"]
STDERR_LOG = _NAMES["kStderrLog"]
TRACKING_JOBS_FOLDER = _NAMES["kTrackingJobsFolder"]
