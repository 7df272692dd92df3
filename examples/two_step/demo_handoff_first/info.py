def run():
    return "Leave a value for the next step"
