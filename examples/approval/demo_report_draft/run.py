def run(**kwargs):
    return {"draft": "Quarterly figures: 3 invoices, 2 paid"}
