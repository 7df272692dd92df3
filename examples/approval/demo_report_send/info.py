def run():
    return "Send the approved report"
