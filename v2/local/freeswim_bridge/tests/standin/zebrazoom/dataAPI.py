# The four data calls, answered from the JSON file named by ZEBRA_STANDIN_DATA.
import json, os

try:
    import numpy as np
except ImportError:  # pragma: no cover
    np = None


def _data(video_name):
    data = json.load(open(os.environ["ZEBRA_STANDIN_DATA"]))
    if not os.path.exists(video_name + "_results.h5"):
        raise FileNotFoundError("no results for " + video_name)
    return data


class dataAPI:
    @staticmethod
    def getFPSandPixelSize(video_name):
        d = _data(video_name)
        return d["fps"], d["pixel_size"]

    @staticmethod
    def getFirstAndLastFrame(video_name):
        d = _data(video_name)
        return d["first"], d["last"]

    @staticmethod
    def getDataPerTimeInterval(video_name, fish, bout, start, end, dataset):
        value = _data(video_name)[dataset]
        return np.array(value) if dataset == "HeadPos" and np is not None else value

    @staticmethod
    def listAllBouts(video_name, fish, bout):
        d = _data(video_name)
        if d.get("bouts_fail"):
            raise ValueError("no bouts")
        return d["bouts"]
