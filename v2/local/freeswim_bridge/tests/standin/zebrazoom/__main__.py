# Runs as "python -m zebrazoom <folder> <name> <ext> <config>"; the behaviour
# comes from the JSON file named by ZEBRA_STANDIN.
import json, os, sys, time

folder, name, ext, config_path = sys.argv[1:5]
plan = json.load(open(os.environ["ZEBRA_STANDIN"]))
with open(plan["pid_file"], "w") as f:
    f.write(str(os.getpid()))
with open(plan["args_file"], "w") as f:
    json.dump({"argv": sys.argv[1:], "cwd": os.getcwd(), "encoding": os.environ.get("PYTHONIOENCODING"),
               "safepath": os.environ.get("PYTHONSAFEPATH")}, f)
config = json.load(open(config_path))
out = sys.stdout.buffer
for chunk in plan.get("output", []):
    out.write(chunk.encode("utf-8"))
    out.flush()
if "helper_pid_file" in plan:
    # A process of the tool's own, which a stop leaves alone.
    import subprocess
    helper = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    with open(plan["helper_pid_file"], "w") as f:
        f.write(str(helper.pid))
# Writes the job control file itself: each action, a silence, then a line.
for action, silent, line in plan.get("actions", []):
    with open(plan["control_file"], "w") as f:
        json.dump({"action": action}, f)
    time.sleep(silent)
    out.write(line.encode("utf-8"))
    out.flush()
# A line every "tick" seconds, as a tool reporting its progress.
for _ in range(plan.get("ticks", 0)):
    time.sleep(plan.get("tick", 0.1))
    out.write(b"tick\n")
    out.flush()
time.sleep(plan.get("sleep", 0))
if plan.get("write_results", True):
    os.makedirs(config["outputFolder"], exist_ok=True)
    for suffix in ("_results.h5", "_results.json"):
        open(os.path.join(config["outputFolder"], name + suffix), "w").close()
sys.exit(plan.get("exit", 0))
