# ---------------------------------------------------------------------------------------------
# The payment dialog: balance, top-up orders and plan purchases with their request keys; logic on
# a state record $Pay whose Ui member holds the dialog's controls

# The purchase request keys, by owner/plan id/price: read whole (empty when the file is missing,
# unreadable or not a JSON object) and written whole as compact JSON without byte-order mark.
function Read-T31RequestStore {
    param([string]$Path)
    try {
        if ([System.IO.File]::Exists($Path)) { return , (ConvertFrom-T31JsonTexts ([System.IO.File]::ReadAllText($Path))) }
    } catch {
    }
    return , (New-Object System.Collections.Specialized.OrderedDictionary ([System.StringComparer]::Ordinal))
}

function ConvertTo-T31RequestStoreJson {
    param($Store)
    $members = foreach ($name in $Store.Keys) { (ConvertTo-T31JsonText $name) + ':' + (ConvertTo-T31JsonText ([string]$Store[$name])) }
    return '{' + (@($members) -join ',') + '}'
}

function Write-T31RequestStore {
    param([string]$Path, $Store)
    [System.IO.File]::WriteAllText($Path, (ConvertTo-T31RequestStoreJson $Store), $script:T31Utf8)
}

# The store's name of a purchase: server/user (the owner text), plan id and price in millionths.
function Get-T31PurchaseName {
    param([string]$Owner, $Plan)
    return $Owner + '/' + [string]$Plan.id + '/' + [string]$Plan.price_micro
}

# The key stored under $Name; a new one (32 lower-case hexadecimal digits) is stored and the file
# rewritten when there is none. A failed write leaves the store as it was and throws.
function Get-T31PurchaseKey {
    param([string]$Path, $Store, [string]$Name)
    if ($Store.Contains($Name)) { return [string]$Store[$Name] }
    $key = [guid]::NewGuid().ToString('N')
    $Store[$Name] = $key
    try {
        Write-T31RequestStore $Path $Store
    } catch {
        $Store.Remove($Name)
        throw
    }
    return $key
}

# Forgets every entry whose key the service confirmed; rewrites the file when one went.
function Remove-T31PurchaseKey {
    param([string]$Path, $Store, [string]$Key)
    $names = @(foreach ($name in $Store.Keys) { if ([string]$Store[$name] -ceq $Key) { $name } })
    if ($names.Count -eq 0) { return }
    foreach ($name in $names) { $Store.Remove($name) }
    Write-T31RequestStore $Path $Store
}

# The worker's error output without its password prompt.
function Get-T31WorkerErrorText {
    param([string]$Text)
    return ($Text -replace '^密码:\s*', '')
}

function Format-T31PlanItem {
    param($Plan, [System.Globalization.CultureInfo]$Culture = (Get-T31Culture))
    return [string]$Plan.name + ' · ' + (Format-T31Amount $Plan.price_usdt $Culture) + ' USDT'
}

# A price in millionths of a USDT with exactly six decimals.
function Format-T31Micro {
    param($Micro, [System.Globalization.CultureInfo]$Culture)
    return ([decimal][long]$Micro / 1000000).ToString('F6', $Culture)
}

function Get-T31OrderState {
    param([string]$Status)
    if ($Status -ceq 'pending') { return (T '等待链上确认') }
    if ($Status -ceq 'paid') { return (T '已到账') }
    return (T '已过期')
}

function Get-T31PendingOrders {
    param($State)
    return @(@($State.orders) | Where-Object { $null -ne $_ -and [string]$_.status -ceq 'pending' })
}

# The details box: the top-up notes, the orders and the plan purchases.
function Format-T31PaymentDetails {
    param($State, [System.Globalization.CultureInfo]$Culture)
    $lines = New-Object System.Collections.Generic.List[string]
    $lines.Add((T '选择充值金额并创建订单，金额锁定 30 分钟。'))
    $lines.Add((T '请按订单金额一次转入 TRC20 USDT，链上确认后自动计入余额。'))
    $lines.Add((T '订单地址仅用于本单，请勿重复付款或在到期后转账。'))
    $lines.Add('')
    foreach ($order in @($State.orders)) {
        if ($null -eq $order) { continue }
        $lines.Add('#' + [string]$order.id + ' · ' + (Format-T31Amount $order.price_usdt $Culture) + ' USDT · ' + (Get-T31OrderState ([string]$order.status)))
        $lines.Add((T '锁价截止') + ': ' + (Format-T31LocalTime $order.expires_at $Culture))
        $lines.Add([string]$order.last_error)
        $lines.Add([string]$order.tx_hash)
        $lines.Add('')
    }
    $lines.Add((T '套餐购买记录'))
    foreach ($purchase in @($State.purchases)) {
        if ($null -eq $purchase) { continue }
        $lines.Add('#' + [string]$purchase.id + ' · ' + [string]$purchase.plan_name + ' · -' + (Format-T31Micro $purchase.price_micro $Culture) +
            ' USDT · ' + (Format-T31LocalTime $purchase.created_at $Culture))
    }
    return ($lines -join "`r`n")
}

# Refills a drop-down list, keeping the selected position within the new range.
function Set-T31ListItems {
    param($List, [string[]]$Items)
    $position = $List.SelectedIndex
    $List.Items.Clear()
    foreach ($item in $Items) { [void]$List.Items.Add($item) }
    if ($Items.Count -gt 0) {
        if ($position -lt 0) { $position = 0 }
        if ($position -ge $Items.Count) { $position = $Items.Count - 1 }
        $List.SelectedIndex = $position
    }
}

# Renders one payment line. An error here leaves what was already changed and the rest as the
# previous line left it; the caller shows the error.
function Update-T31PaymentView {
    param($Pay, $State, [System.Globalization.CultureInfo]$Culture)
    $ui = $Pay.Ui
    $errorText = ''
    if (Test-T31Member $State 'error') { $errorText = [string]$State.error }
    if ($errorText -ne '') { throw $errorText }
    $purchaseKey = $null
    if (Test-T31Member $State '_purchase_key') {
        $purchaseKey = [string]$State._purchase_key
        Remove-T31PurchaseKey $Pay.StorePath $Pay.requests $purchaseKey
    }
    $ui.Balance.Text = (T '账户余额') + ': ' + (Format-T31Amount $State.balance_usdt $Culture) + ' USDT'
    $pending = @(Get-T31PendingOrders $State)
    $Pay.active = $pending.Count -gt 0
    if ($Pay.active) { $ui.Address.Text = [string]$pending[0].address } else { $ui.Address.Text = '' }
    $ui.Copy.Enabled = $Pay.active
    $Pay.plans = @(@($State.plans) | Where-Object { $null -ne $_ })
    Set-T31ListItems $ui.Plans @(foreach ($plan in $Pay.plans) { Format-T31PlanItem $plan $Culture })
    $Pay.amounts = @(@($State.topup_amounts) | Where-Object { $null -ne $_ })
    Set-T31ListItems $ui.Amounts @(foreach ($amount in $Pay.amounts) { (Format-T31Amount $amount $Culture) + ' USDT' })
    $ui.Amounts.Enabled = -not $Pay.active
    $ui.Details.Text = Format-T31PaymentDetails $State $Culture
    # No selection: a box that receives the focus (when the button that had it is disabled during a
    # command) would otherwise show all its text selected.
    $ui.Details.Select(0, 0)
    if ($null -ne $purchaseKey) {
        $ui.Result.Text = T '套餐购买成功'
    } elseif ($Pay.active) {
        $ui.Result.Text = (T '锁价截止') + ': ' + (Format-T31LocalTime $pending[0].expires_at $Culture)
    } else {
        $ui.Result.Text = T '仅用于购买套餐，不支持提现。'
    }
}

# Starts the dialog's worker: reads of its output by lines and of its error output whole, and the
# password line.
function Start-T31PaymentWorker {
    param($Pay)
    $mode = @('-payment-json', '-payment-watch')
    $worker = New-ClientProcess (Get-T31WorkerArguments -User $Pay.User -Mode $mode)
    $Pay.proc = $worker.Process
    $Pay.input = $worker.Input
    $Pay.output = $worker.Process.StandardOutput.ReadLineAsync()
    $Pay.error = $worker.Process.StandardError.ReadToEndAsync()
    Write-T31WorkerStart $worker.Input $script:workerConfig $Pay.Password
}

# Sends a command ("refresh" by default); the first one starts the worker instead, which prints
# the state as soon as it has signed in.
function Invoke-T31PaymentLoad {
    param($Pay, [string]$Command = 'refresh', [datetime]$Now = (Get-Date))
    if ($Pay.busy) { return }
    $ui = $Pay.Ui
    $Pay.busy = $true
    $ui.Result.Text = T '正在加载充值信息'
    $ui.Reload.Enabled = $false
    $ui.TopUp.Enabled = $false
    $ui.Buy.Enabled = $false
    try {
        if ($null -eq $Pay.proc) {
            Start-T31PaymentWorker $Pay
        } else {
            Write-T31WorkerLine $Pay.input $Command
        }
        $Pay.started = $Now
        $Pay.input.Flush()
    } catch {
        $Pay.busy = $false
        $ui.Result.Text = Translate-Message (Get-T31ErrorText $_)
        $ui.Reload.Enabled = $true
    }
}

# The dialog's timer, every 200 milliseconds.
function Invoke-T31PaymentTick {
    param($Pay, [datetime]$Now = (Get-Date))
    $ui = $Pay.Ui
    if ($null -eq $Pay.proc) { return }
    if ($null -ne $Pay.output -and -not $Pay.output.IsCompleted) {
        if (($Now - $Pay.started) -gt $script:T31PaymentTimeout) { $ui.Result.Text = T '请求超时，请重试' }
        return
    }
    $line = $null
    if ($null -ne $Pay.output) { $line = Get-T31TaskLine $Pay.output }
    if ($null -eq $line) {
        $Pay.output = $null
        if (-not $Pay.error.IsCompleted) { return }
        $ui.Result.Text = Translate-Message (Get-T31WorkerErrorText (Get-T31TaskText $Pay.error))
        Remove-T31Worker $Pay.proc $Pay.input
        $Pay.proc = $null
        $Pay.input = $null
        $Pay.error = $null
        $Pay.busy = $false
        $ui.Reload.Enabled = $true
        $ui.TopUp.Enabled = $false
        $ui.Buy.Enabled = $false
        return
    }
    $Pay.output = $Pay.proc.StandardOutput.ReadLineAsync()
    $Pay.started = $Now
    $Pay.busy = $false
    try {
        Update-T31PaymentView $Pay (ConvertFrom-T31JsonLine $line) (Get-T31Culture)
    } catch {
        $ui.Result.Text = Translate-Message (Get-T31ErrorText $_)
    }
    $ui.Reload.Enabled = $true
    $ui.TopUp.Enabled = (-not $Pay.active) -and @($Pay.amounts).Count -gt 0
    $ui.Buy.Enabled = @($Pay.plans).Count -gt 0
}

function Invoke-T31PaymentTopUp {
    param($Pay)
    $index = $Pay.Ui.Amounts.SelectedIndex
    if ($index -lt 0 -or $index -ge @($Pay.amounts).Count) { return }
    Invoke-T31PaymentLoad $Pay ('order ' + [string]@($Pay.amounts)[$index])
}

# The purchase confirmation; true for OK.
function Confirm-T31Purchase {
    param([string]$Text, [string]$Caption)
    $answer = [System.Windows.Forms.MessageBox]::Show($Text, $Caption, [System.Windows.Forms.MessageBoxButtons]::OKCancel,
        [System.Windows.Forms.MessageBoxIcon]::Question)
    return $answer -eq [System.Windows.Forms.DialogResult]::OK
}

function Invoke-T31PaymentBuy {
    param($Pay)
    if ($Pay.busy) { return }
    $index = $Pay.Ui.Plans.SelectedIndex
    if ($index -lt 0 -or $index -ge @($Pay.plans).Count) { return }
    $plan = @($Pay.plans)[$index]
    $question = [string]$plan.name + "`r`n" + (T '扣款金额') + ': ' + (Format-T31Amount $plan.price_usdt (Get-T31Culture)) + ' USDT'
    if (-not (Confirm-T31Purchase $question (T '请确认购买套餐'))) { return }
    try {
        $key = Get-T31PurchaseKey $Pay.StorePath $Pay.requests (Get-T31PurchaseName $Pay.Owner $plan)
    } catch {
        $Pay.Ui.Result.Text = Translate-Message (Get-T31ErrorText $_)
        return
    }
    Invoke-T31PaymentLoad $Pay ('purchase ' + [string]$plan.id + ' ' + [string]$plan.price_micro + ' ' + $key)
}

function Set-T31Clipboard {
    param([string]$Text)
    [System.Windows.Forms.Clipboard]::SetText($Text)
}

function Invoke-T31PaymentCopy {
    param($Pay)
    try {
        Set-T31Clipboard $Pay.Ui.Address.Text
        $Pay.Ui.Result.Text = T '地址已复制'
    } catch {
        $Pay.Ui.Result.Text = T '请手动复制充值地址'
    }
}

# Closes the dialog's worker (it signs out and exits) and hands it to the main window's retired list.
function Stop-T31PaymentWorker {
    param($Pay)
    if ($null -eq $Pay.proc) { return }
    Close-T31WorkerInput $Pay.input
    [void]$script:retired.Add($Pay.proc)
    $Pay.proc = $null
    $Pay.input = $null
}

# The dialog's state record at opening.
function New-T31PaymentState {
    param([string]$Password, [string]$Server, [string]$User, [string]$StorePath, $Ui, [datetime]$Now = (Get-Date))
    return @{
        proc = $null; input = $null; output = $null; error = $null
        started = $Now; plans = @(); amounts = @(); active = $false; busy = $false
        requests = (Read-T31RequestStore $StorePath)
        StorePath = $StorePath
        Password = $Password
        User = $User.Trim()
        Owner = $Server.Trim() + '/' + $User.Trim()
        Ui = $Ui
    }
}

# The payment dialog, modal over the main window; nothing without a password in memory.
function Show-Payment {
    if ([string]::IsNullOrEmpty($script:passwordText)) { return }
    $password = $script:passwordText
    $ui = New-T31PaymentDialog
    $timer = $null
    try {
        $script:pay = New-T31PaymentState -Password $password -Server $script:serverBox.Text -User $script:userBox.Text -StorePath $script:requestsPath -Ui $ui
        $ui.Reload.Add_Click({ Invoke-T31Handler { Invoke-T31PaymentLoad $script:pay 'refresh' } })
        $ui.TopUp.Add_Click({ Invoke-T31Handler { Invoke-T31PaymentTopUp $script:pay } })
        $ui.Buy.Add_Click({ Invoke-T31Handler { Invoke-T31PaymentBuy $script:pay } })
        $ui.Copy.Add_Click({ Invoke-T31Handler { Invoke-T31PaymentCopy $script:pay } })
        $timer = New-Object System.Windows.Forms.Timer
        $timer.Interval = 200
        $timer.Add_Tick({ Invoke-T31Handler { Invoke-T31PaymentTick $script:pay } })
        $timer.Start()
        Invoke-T31PaymentLoad $script:pay 'refresh'
        [void]$ui.Dialog.ShowDialog($script:form)
    } finally {
        if ($null -ne $timer) {
            $timer.Stop()
            $timer.Dispose()
        }
        if ($null -ne $script:pay) { Stop-T31PaymentWorker $script:pay }
        $script:pay = $null
        $ui.Dialog.Dispose()
    }
}
